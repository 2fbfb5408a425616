// The FSR 3 plug-in's portable Vulkan layer: size-prefixed records over the upscaler SDK, with
// every input checked here and reported as a mask of issues, the three images the upscaler keeps
// between frames created and owned here, and every SDK and Vulkan error turned into one of a few
// results. Internal to the plug-in: nothing here is exported.
//
// Every record begins with `structSize`, the size the caller filled; a record smaller than the
// size given below is refused, and what lies beyond it is ignored.
#pragma once

#include <cstdint>

#include <vulkan/vulkan_core.h>

typedef std::int32_t FfxVkPortableResult;
inline constexpr FfxVkPortableResult FFX_VK_PORTABLE_OK = 0;
inline constexpr FfxVkPortableResult FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT = -1;   // a null pointer or handle
inline constexpr FfxVkPortableResult FFX_VK_PORTABLE_ERROR_STRUCT_SIZE = -2;        // a size field too small
inline constexpr FfxVkPortableResult FFX_VK_PORTABLE_ERROR_VULKAN = -3;             // another Vulkan error
inline constexpr FfxVkPortableResult FFX_VK_PORTABLE_ERROR_VALIDATION = -4;  // issues found, or not a live context
inline constexpr FfxVkPortableResult FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY = -5;
inline constexpr FfxVkPortableResult FFX_VK_PORTABLE_ERROR_UNSUPPORTED_DEVICE = -6;  // capability, format, memory
inline constexpr FfxVkPortableResult FFX_VK_PORTABLE_ERROR_BACKEND = -7;             // any other SDK failure

struct FfxVkPortableExtent2D {
    std::uint32_t width;
    std::uint32_t height;
};

struct FfxVkPortableDeviceInfo {
    std::uint32_t structSize;  // 104
    VkInstance instance;
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    PFN_vkGetDeviceProcAddr getDeviceProcAddr;
    const VkAllocationCallbacks* allocator;  // may be null; for every image and memory of the layer
    VkQueue queue;                           // informative
    std::uint32_t queueFamilyIndex;          // informative
    // Handed to the SDK's device unchanged; word 0 set to 1 also lets the layer's own images use
    // memory types with VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD.
    std::uint32_t backendCapabilities[9];
    std::uint32_t storageImageWriteWithoutFormat;  // must be 1: the feature is enabled on `device`
};

// Flags of FfxVkPortableUpscaleCreateInfo (below 256).
enum : std::uint32_t {
    FFX_VK_PORTABLE_UPSCALE_HDR = 1,
    FFX_VK_PORTABLE_UPSCALE_DISPLAY_RESOLUTION_MOTION_VECTORS = 2,
    FFX_VK_PORTABLE_UPSCALE_MOTION_VECTORS_JITTERED = 4,
    FFX_VK_PORTABLE_UPSCALE_DEPTH_INVERTED = 8,
    FFX_VK_PORTABLE_UPSCALE_DEPTH_INFINITE = 16,
    FFX_VK_PORTABLE_UPSCALE_AUTO_EXPOSURE = 32,
    FFX_VK_PORTABLE_UPSCALE_DYNAMIC_RESOLUTION = 64,
    FFX_VK_PORTABLE_UPSCALE_DEBUG_CHECKING = 128,  // the SDK's checks, printed to standard error
};

struct FfxVkPortableUpscaleCreateInfo {
    std::uint32_t structSize;  // 24
    std::uint32_t flags;
    FfxVkPortableExtent2D maxRenderSize;
    FfxVkPortableExtent2D maxUpscaleSize;
};

// The state an image is in when the recorded work starts, and in which it is left.
enum : std::uint32_t {
    FFX_VK_PORTABLE_IMAGE_STATE_UNDEFINED = 0,     // GENERAL, contents discarded
    FFX_VK_PORTABLE_IMAGE_STATE_GENERIC_READ = 1,  // GENERAL
    FFX_VK_PORTABLE_IMAGE_STATE_SHADER_READ = 2,   // SHADER_READ_ONLY_OPTIMAL
    FFX_VK_PORTABLE_IMAGE_STATE_SHADER_READ_WRITE = 3,  // GENERAL
    FFX_VK_PORTABLE_IMAGE_STATE_COPY_SOURCE = 4,        // TRANSFER_SRC_OPTIMAL
    FFX_VK_PORTABLE_IMAGE_STATE_COPY_DEST = 5,          // TRANSFER_DST_OPTIMAL
    FFX_VK_PORTABLE_IMAGE_STATE_COLOR_ATTACHMENT = 6,   // COLOR_ATTACHMENT_OPTIMAL
    FFX_VK_PORTABLE_IMAGE_STATE_DEPTH_ATTACHMENT = 7,   // DEPTH_STENCIL_ATTACHMENT_OPTIMAL
    FFX_VK_PORTABLE_IMAGE_STATE_PRESENT = 8,            // PRESENT_SRC_KHR
    FFX_VK_PORTABLE_IMAGE_STATE_COUNT = 9,
};

// An image the caller owns; a null `image` marks an absent one.
struct FfxVkPortableImage {
    std::uint32_t structSize;  // 48
    VkImage image;
    VkFormat format;
    FfxVkPortableExtent2D extent;
    std::uint32_t mipLevels;    // not zero
    std::uint32_t arrayLayers;  // exactly 1
    VkImageUsageFlags usage;
    std::uint32_t sampleCount;  // not zero
    std::uint32_t state;        // FFX_VK_PORTABLE_IMAGE_STATE_*
};

struct FfxVkPortableUpscaleDispatchInfo {
    std::uint32_t structSize;  // 432
    VkCommandBuffer commandBuffer;
    FfxVkPortableImage color;
    FfxVkPortableImage depth;
    FfxVkPortableImage motionVectors;
    FfxVkPortableImage exposure;                    // may be absent
    FfxVkPortableImage reactive;                    // may be absent
    FfxVkPortableImage transparencyAndComposition;  // may be absent
    FfxVkPortableImage output;
    float jitterOffset[2];
    float motionVectorScale[2];
    FfxVkPortableExtent2D renderSize;
    FfxVkPortableExtent2D upscaleSize;
    float frameTimeDeltaMs;
    float preExposure;
    float cameraNear;
    float cameraFar;
    float cameraFovAngleVertical;
    float viewSpaceToMetersFactor;
    float sharpness;
    std::uint32_t enableSharpening;
    std::uint32_t reset;
    std::uint8_t reserved[12];
};

struct FfxVkPortableDeviceCapabilities {
    std::uint32_t structSize;  // 96
    std::uint32_t apiVersion;
    std::uint32_t driverVersion;
    std::uint32_t vendorId;
    std::uint32_t deviceId;
    std::uint32_t subgroupSize;
    std::uint32_t minSubgroupSize;
    std::uint32_t maxSubgroupSize;
    // Each of these is 0 or 1.
    std::uint32_t computeQueue;
    std::uint32_t computeSubgroupOperations;
    std::uint32_t subgroupSizeControl;
    std::uint32_t computeFullSubgroups;
    std::uint32_t shaderFloat16;
    std::uint32_t shaderInt8;
    std::uint32_t storageBuffer8BitAccess;
    std::uint32_t uniformAndStorageBuffer8BitAccess;
    std::uint32_t shaderIntegerDotProduct;
    std::uint32_t integerDotProduct8BitSignedAccelerated;
    std::uint32_t timelineSemaphore;
    std::uint32_t synchronization2;
    std::uint32_t requiredFormats;
    std::uint32_t upscaleSupported;
    std::uint32_t frameGenerationSupported;
    std::uint32_t int8DotProductSupported;
};

// Receives the SDK's memory figures.
struct FfxVkPortableMemoryUsage {
    std::uint32_t structSize;  // 24
    std::uint64_t totalUsageInBytes;
    std::uint64_t aliasableUsageInBytes;
};

// Issues found by the validation functions, bits of a 64-bit mask.
typedef std::uint64_t FfxVkPortableIssueMask;
enum : std::uint64_t {
    FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE = 1,
    FFX_VK_PORTABLE_ISSUE_NULL_HANDLE = 2,
    FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT = 4,
    FFX_VK_PORTABLE_ISSUE_RENDER_SIZE = 8,
    FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE = 16,
    FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL = 32,
    FFX_VK_PORTABLE_ISSUE_FORMAT_UNDEFINED = 64,
    FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE = 128,
    FFX_VK_PORTABLE_ISSUE_NON_FINITE = 256,
    FFX_VK_PORTABLE_ISSUE_FRAME_TIME = 512,
    FFX_VK_PORTABLE_ISSUE_PRE_EXPOSURE = 1024,
    FFX_VK_PORTABLE_ISSUE_SHARPNESS = 2048,
    FFX_VK_PORTABLE_ISSUE_CAMERA = 4096,
    FFX_VK_PORTABLE_ISSUE_INTERPOLATION_RECT = 8192,
    FFX_VK_PORTABLE_ISSUE_LUMINANCE_RANGE = 16384,
};

struct FfxVkPortableUpscaleContext;

// Fills the record from the physical device (Vulkan 1.2 and later: subgroup, size-control,
// integer dot product, synchronization2 and 1.2 features; below: identities, queue and formats).
FfxVkPortableResult ffxVkPortableQueryDeviceCapabilities(VkPhysicalDevice physicalDevice,
                                                         FfxVkPortableDeviceCapabilities* capabilities);
FfxVkPortableIssueMask ffxVkPortableValidateUpscaleCreateInfo(const FfxVkPortableUpscaleCreateInfo* createInfo);
FfxVkPortableIssueMask ffxVkPortableValidateUpscaleDispatchInfo(const FfxVkPortableUpscaleCreateInfo* createInfo,
                                                                const FfxVkPortableUpscaleDispatchInfo* dispatchInfo);
// `*context` is null after every failure; a failure leaves nothing allocated.
FfxVkPortableResult ffxVkPortableUpscaleContextCreate(const FfxVkPortableDeviceInfo* deviceInfo,
                                                      const FfxVkPortableUpscaleCreateInfo* createInfo,
                                                      FfxVkPortableUpscaleContext** context);
// Records one upscale into `commandBuffer`; every image is left in the state it was given in.
// At most three earlier dispatches of the context may still be executing when one is recorded.
// A handle that is not a live context is refused with FFX_VK_PORTABLE_ERROR_VALIDATION unread.
FfxVkPortableResult ffxVkPortableUpscaleContextRecordDispatch(FfxVkPortableUpscaleContext* context,
                                                              const FfxVkPortableUpscaleDispatchInfo* dispatchInfo);
// No command buffer using the context may still be executing. Null is accepted; a handle that is
// not a live context is refused with FFX_VK_PORTABLE_ERROR_VALIDATION unread.
FfxVkPortableResult ffxVkPortableUpscaleContextDestroy(FfxVkPortableUpscaleContext* context);
FfxVkPortableResult ffxVkPortableUpscaleContextGetMemoryUsage(FfxVkPortableUpscaleContext* context,
                                                              FfxVkPortableMemoryUsage* usage);
// The text of one issue bit: "none" for 0, "unknown" for anything that is not a single known bit.
const char* ffxVkPortableValidationIssueName(FfxVkPortableIssueMask issue);

static_assert(sizeof(FfxVkPortableDeviceInfo) == 104);
static_assert(sizeof(FfxVkPortableUpscaleCreateInfo) == 24);
static_assert(sizeof(FfxVkPortableImage) == 48);
static_assert(sizeof(FfxVkPortableUpscaleDispatchInfo) == 432);
static_assert(sizeof(FfxVkPortableDeviceCapabilities) == 96);
static_assert(sizeof(FfxVkPortableMemoryUsage) == 24);
