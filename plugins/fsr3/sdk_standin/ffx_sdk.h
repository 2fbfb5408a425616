// Stand-in for a vendor upscaler SDK (FidelityFX FSR 3 and its Vulkan backend), which is not
// available on this build host. It offers exactly the operations the portable layer
// (plugins/fsr3/portable) uses, with records of our own, and behind them a small temporal
// upscaler of our own: two compute passes (see README.md beside this file). It is not the
// vendor's code and makes no claim to its picture quality.
//
// Errors are 0 or 0x80000000 + n (FFX_ERROR_*). Every Vulkan object is created on the device
// given to `ffxGetDeviceVK`, through its `getDeviceProcAddr`.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan_core.h>

typedef std::int32_t FfxErrorCode;

// The error codes; the portable layer keys its translation on their numbers.
#define FFX_ERROR_CODE(n) static_cast<FfxErrorCode>(0x80000000u + (n))
inline constexpr FfxErrorCode FFX_OK = 0;
inline constexpr FfxErrorCode FFX_ERROR_INVALID_POINTER = FFX_ERROR_CODE(0);
inline constexpr FfxErrorCode FFX_ERROR_INVALID_ALIGNMENT = FFX_ERROR_CODE(1);
inline constexpr FfxErrorCode FFX_ERROR_INVALID_SIZE = FFX_ERROR_CODE(2);
inline constexpr FfxErrorCode FFX_ERROR_EOF = FFX_ERROR_CODE(3);
inline constexpr FfxErrorCode FFX_ERROR_INVALID_PATH = FFX_ERROR_CODE(4);
inline constexpr FfxErrorCode FFX_ERROR_READ_EOF = FFX_ERROR_CODE(5);
inline constexpr FfxErrorCode FFX_ERROR_MALFORMED_DATA = FFX_ERROR_CODE(6);
inline constexpr FfxErrorCode FFX_ERROR_OUT_OF_MEMORY = FFX_ERROR_CODE(7);
inline constexpr FfxErrorCode FFX_ERROR_INCOMPLETE_INTERFACE = FFX_ERROR_CODE(8);
inline constexpr FfxErrorCode FFX_ERROR_INVALID_ENUM = FFX_ERROR_CODE(9);
inline constexpr FfxErrorCode FFX_ERROR_INVALID_ARGUMENT = FFX_ERROR_CODE(10);
inline constexpr FfxErrorCode FFX_ERROR_OUT_OF_RANGE = FFX_ERROR_CODE(11);
inline constexpr FfxErrorCode FFX_ERROR_NULL_DEVICE = FFX_ERROR_CODE(12);
inline constexpr FfxErrorCode FFX_ERROR_BACKEND_API_ERROR = FFX_ERROR_CODE(13);
inline constexpr FfxErrorCode FFX_ERROR_INSUFFICIENT_MEMORY = FFX_ERROR_CODE(14);
#undef FFX_ERROR_CODE

// Surface formats of resources.
enum FfxSurfaceFormat : std::uint32_t {
    FFX_SURFACE_FORMAT_UNKNOWN = 0,
    FFX_SURFACE_FORMAT_R32G32B32A32_FLOAT,
    FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT,
    FFX_SURFACE_FORMAT_R32G32_FLOAT,
    FFX_SURFACE_FORMAT_R8G8B8A8_UNORM,
    FFX_SURFACE_FORMAT_R16G16_FLOAT,
    FFX_SURFACE_FORMAT_R16G16_SINT,
    FFX_SURFACE_FORMAT_R8G8_UNORM,
    FFX_SURFACE_FORMAT_R32_UINT,
    FFX_SURFACE_FORMAT_R32_FLOAT,
    FFX_SURFACE_FORMAT_R16_FLOAT,
    FFX_SURFACE_FORMAT_R16_SNORM,
    FFX_SURFACE_FORMAT_R8_UNORM,
};

// Resource states, bits. A resource is given in one state and left in it.
enum FfxResourceStates : std::uint32_t {
    FFX_RESOURCE_STATE_COMMON = 1u << 0,
    FFX_RESOURCE_STATE_UNORDERED_ACCESS = 1u << 1,  // storage read and write
    FFX_RESOURCE_STATE_COMPUTE_READ = 1u << 2,
    FFX_RESOURCE_STATE_COPY_SRC = 1u << 3,
    FFX_RESOURCE_STATE_COPY_DEST = 1u << 4,
    FFX_RESOURCE_STATE_RENDER_TARGET = 1u << 5,
    FFX_RESOURCE_STATE_DEPTH_ATTACHMENT = 1u << 6,
    FFX_RESOURCE_STATE_PRESENT = 1u << 7,
    FFX_RESOURCE_STATE_GENERIC_READ = FFX_RESOURCE_STATE_COPY_SRC | FFX_RESOURCE_STATE_COMPUTE_READ,
};

enum FfxResourceType : std::uint32_t {
    FFX_RESOURCE_TYPE_UNKNOWN = 0,
    FFX_RESOURCE_TYPE_TEXTURE2D = 2,
};

// Resource flags.
enum : std::uint32_t {
    FFX_RESOURCE_FLAGS_NONE = 0,
    FFX_RESOURCE_FLAGS_UNDEFINED = 1u << 0,  // the contents need not be kept
};

// Resource usage, bits; 0 means read only.
enum : std::uint32_t {
    FFX_RESOURCE_USAGE_READ_ONLY = 0,
    FFX_RESOURCE_USAGE_RENDERTARGET = 1u << 0,
    FFX_RESOURCE_USAGE_UAV = 1u << 1,
    FFX_RESOURCE_USAGE_DEPTHTARGET = 1u << 2,
};

struct FfxResourceDescription {
    FfxResourceType type = FFX_RESOURCE_TYPE_UNKNOWN;
    FfxSurfaceFormat format = FFX_SURFACE_FORMAT_UNKNOWN;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t depth = 0;  // array layers of a 2-D texture
    std::uint32_t mipCount = 0;
    std::uint32_t flags = FFX_RESOURCE_FLAGS_NONE;
    std::uint32_t usage = FFX_RESOURCE_USAGE_READ_ONLY;
};

// A caller's image as the SDK sees it: the VkImage, its description, its state and a name.
// A null `resource` is an absent resource.
struct FfxResource {
    void* resource = nullptr;
    FfxResourceDescription description{};
    FfxResourceStates state = FFX_RESOURCE_STATE_COMMON;
    wchar_t name[64] = {};
};

typedef void* FfxCommandList;  // a VkCommandBuffer in the recording state

// What `ffxGetDeviceVK` is made from. `capabilities` are handed to the backend unchanged; the
// stand-in reads none of them.
struct VkDeviceContext {
    VkDevice vkDevice = VK_NULL_HANDLE;
    VkPhysicalDevice vkPhysicalDevice = VK_NULL_HANDLE;
    PFN_vkGetDeviceProcAddr vkDeviceProcAddr = nullptr;
    std::uint32_t capabilities[9] = {};
};

typedef void* FfxDevice;

// ---------------------------------------------------------------------------------------------
// The backend interface: a table of functions working in the scratch memory given to
// `ffxGetInterfaceVK`. An effect context first calls `fpCreateBackendContext` (through the
// interface it was given, so that a caller may wrap it) and releases everything the backend made
// for it with `fpDestroyBackendContext`.

struct FfxInterface;

// A compute pipeline the backend builds from SPIR-V (entry point "main", descriptor set 0 with
// the bindings 0.. in this sequence, push constants of `pushConstantBytes` at offset 0).
enum FfxBindingKind : std::uint32_t {
    FFX_BINDING_SAMPLED_IMAGE = 0,  // combined with a nearest, clamping sampler: read only
    FFX_BINDING_STORAGE_IMAGE = 1,
};
struct FfxPipelineDescription {
    const std::uint32_t* spirv = nullptr;
    std::size_t spirvWords = 0;
    const FfxBindingKind* bindings = nullptr;
    std::uint32_t bindingCount = 0;
    std::uint32_t pushConstantBytes = 0;
};

// Work recorded by `fpExecuteGpuJobs`, in the sequence scheduled.
enum FfxGpuJobType : std::uint32_t {
    FFX_GPU_JOB_CLEAR_FLOAT = 0,  // clear a resource to `clearValue` (as float, int or uint bits)
    FFX_GPU_JOB_COMPUTE = 1,
};
inline constexpr std::uint32_t FFX_MAX_JOB_BINDINGS = 8;
inline constexpr std::uint32_t FFX_MAX_PUSH_CONSTANT_BYTES = 64;
struct FfxGpuJobDescription {
    FfxGpuJobType type = FFX_GPU_JOB_COMPUTE;
    std::uint32_t pipeline = 0;
    std::uint32_t resources[FFX_MAX_JOB_BINDINGS] = {};  // resource index per binding, or the target
    std::uint32_t resourceCount = 0;
    std::uint32_t clearValue[4] = {};
    std::uint32_t groups[3] = {1, 1, 1};
    std::uint8_t pushConstants[FFX_MAX_PUSH_CONSTANT_BYTES] = {};
};

typedef FfxErrorCode (*FfxCreateBackendContextFunc)(FfxInterface* backend, std::uint32_t* effectContextId);
typedef FfxErrorCode (*FfxDestroyBackendContextFunc)(FfxInterface* backend, std::uint32_t effectContextId);
typedef FfxErrorCode (*FfxCreatePipelineFunc)(FfxInterface* backend, std::uint32_t effectContextId,
                                              const FfxPipelineDescription* description, std::uint32_t* pipeline);
// An image the backend owns for the effect, in `initialState` with undefined contents.
typedef FfxErrorCode (*FfxCreateResourceFunc)(FfxInterface* backend, std::uint32_t effectContextId,
                                              const FfxResourceDescription* description,
                                              FfxResourceStates initialState, std::uint32_t* resource);
// A caller's resource for the frame being recorded; it is returned to its state at the end.
typedef FfxErrorCode (*FfxRegisterResourceFunc)(FfxInterface* backend, std::uint32_t effectContextId,
                                                const FfxResource* resource, std::uint32_t* index);
typedef FfxErrorCode (*FfxScheduleGpuJobFunc)(FfxInterface* backend, std::uint32_t effectContextId,
                                              const FfxGpuJobDescription* job);
// Records the scheduled jobs with every barrier they need, then returns each registered resource
// to the state it was given in, and ends the frame. A null command list drops the frame's jobs
// and registrations unrecorded.
typedef FfxErrorCode (*FfxExecuteGpuJobsFunc)(FfxInterface* backend, std::uint32_t effectContextId,
                                              FfxCommandList commandList);
typedef FfxErrorCode (*FfxGetGpuMemoryUsageFunc)(FfxInterface* backend, std::uint32_t effectContextId,
                                                 std::uint64_t* totalBytes);

struct FfxInterface {
    FfxCreateBackendContextFunc fpCreateBackendContext = nullptr;
    FfxDestroyBackendContextFunc fpDestroyBackendContext = nullptr;
    FfxCreatePipelineFunc fpCreatePipeline = nullptr;
    FfxCreateResourceFunc fpCreateResource = nullptr;
    FfxRegisterResourceFunc fpRegisterResource = nullptr;
    FfxScheduleGpuJobFunc fpScheduleGpuJob = nullptr;
    FfxExecuteGpuJobsFunc fpExecuteGpuJobs = nullptr;
    FfxGetGpuMemoryUsageFunc fpGetGpuMemoryUsage = nullptr;
    FfxDevice device = nullptr;
    void* scratchBuffer = nullptr;
    std::size_t scratchBufferSize = 0;
};

// Frames one backend context keeps views and descriptor sets for: when a frame is recorded, at
// most FFX_MAX_QUEUED_FRAMES - 1 earlier frames of the same context may still be executing.
inline constexpr std::uint32_t FFX_MAX_QUEUED_FRAMES = 4;

// Bytes of scratch memory for `contextCount` backend contexts (aligned to 32 bytes by the caller).
std::size_t ffxGetScratchMemorySizeVK(VkPhysicalDevice physicalDevice, std::size_t contextCount);
// The device handle; the context is copied by `ffxGetInterfaceVK`.
FfxDevice ffxGetDeviceVK(VkDeviceContext* context);
// Fills `backendInterface`; the scratch memory (zeroed, 32-byte aligned) stays the caller's and
// must outlive every context made through the interface.
FfxErrorCode ffxGetInterfaceVK(FfxInterface* backendInterface, FfxDevice device, void* scratchBuffer,
                               std::size_t scratchBufferSize, std::size_t contextCount);

FfxCommandList ffxGetCommandListVK(VkCommandBuffer commandBuffer);
FfxResourceDescription ffxGetImageResourceDescriptionVK(VkImage image, VkImageCreateInfo createInfo,
                                                        std::uint32_t additionalUsages);
FfxResource ffxGetResourceVK(void* vkResource, FfxResourceDescription description, const wchar_t* name,
                             FfxResourceStates state);

// ---------------------------------------------------------------------------------------------
// The upscaler.

// Flags of the upscaler context.
enum : std::uint32_t {
    FFX_FSR3UPSCALER_ENABLE_HIGH_DYNAMIC_RANGE = 1u << 0,
    FFX_FSR3UPSCALER_ENABLE_DISPLAY_RESOLUTION_MOTION_VECTORS = 1u << 1,
    FFX_FSR3UPSCALER_ENABLE_MOTION_VECTORS_JITTER_CANCELLATION = 1u << 2,
    FFX_FSR3UPSCALER_ENABLE_DEPTH_INVERTED = 1u << 3,
    FFX_FSR3UPSCALER_ENABLE_DEPTH_INFINITE = 1u << 4,
    FFX_FSR3UPSCALER_ENABLE_AUTO_EXPOSURE = 1u << 5,
    FFX_FSR3UPSCALER_ENABLE_DYNAMIC_RESOLUTION = 1u << 6,
    FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING = 1u << 8,
};

enum FfxMsgType : std::uint32_t { FFX_MESSAGE_TYPE_ERROR = 0, FFX_MESSAGE_TYPE_WARNING = 1 };
typedef void (*FfxMessageCallback)(FfxMsgType type, const wchar_t* message);

struct FfxDimensions2D {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
struct FfxFloatCoords2D {
    float x = 0.0f;
    float y = 0.0f;
};

struct FfxFsr3UpscalerContextDescription {
    std::uint32_t flags = 0;
    FfxDimensions2D maxRenderSize{};
    FfxDimensions2D maxUpscaleSize{};
    FfxMessageCallback fpMessage = nullptr;  // with FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING
    FfxInterface backendInterface{};
};

// The upscaler's context, embedded in its owner. Opaque: only the upscaler reads it.
struct FfxFsr3UpscalerContext {
    alignas(8) std::uint8_t data[1024];
};

// An image the caller makes and keeps between frames, handed back to every dispatch.
struct FfxCreateResourceDescription {
    FfxResourceDescription resourceDescription{};
    FfxResourceStates initialState = FFX_RESOURCE_STATE_UNORDERED_ACCESS;
    const wchar_t* name = nullptr;
};
struct FfxFsr3UpscalerSharedResourceDescriptions {
    FfxCreateResourceDescription reconstructedPrevNearestDepth;
    FfxCreateResourceDescription dilatedDepth;
    FfxCreateResourceDescription dilatedMotionVectors;
};

struct FfxFsr3UpscalerDispatchDescription {
    FfxCommandList commandList = nullptr;
    FfxResource color;
    FfxResource depth;
    FfxResource motionVectors;
    FfxResource exposure;
    FfxResource reactive;
    FfxResource transparencyAndComposition;
    FfxResource dilatedDepth;
    FfxResource dilatedMotionVectors;
    FfxResource reconstructedPrevNearestDepth;
    FfxResource output;
    FfxFloatCoords2D jitterOffset{};
    FfxFloatCoords2D motionVectorScale{};
    FfxDimensions2D renderSize{};
    FfxDimensions2D upscaleSize{};
    bool enableSharpening = false;
    float sharpness = 0.0f;
    float frameTimeDelta = 0.0f;  // milliseconds
    float preExposure = 1.0f;
    bool reset = false;
    float cameraNear = 0.0f;
    float cameraFar = 0.0f;
    float cameraFovAngleVertical = 0.0f;
    float viewSpaceToMetersFactor = 1.0f;
    std::uint32_t flags = 0;
};

struct FfxEffectMemoryUsage {
    std::uint64_t totalUsageInBytes = 0;
    std::uint64_t aliasableUsageInBytes = 0;
};

FfxErrorCode ffxFsr3UpscalerContextCreate(FfxFsr3UpscalerContext* context,
                                          const FfxFsr3UpscalerContextDescription* description);
FfxErrorCode ffxFsr3UpscalerGetSharedResourceDescriptions(FfxFsr3UpscalerContext* context,
                                                          FfxFsr3UpscalerSharedResourceDescriptions* out);
FfxErrorCode ffxFsr3UpscalerContextDispatch(FfxFsr3UpscalerContext* context,
                                            const FfxFsr3UpscalerDispatchDescription* description);
// Releases what the context made, also after a failed create that had made its backend context.
FfxErrorCode ffxFsr3UpscalerContextDestroy(FfxFsr3UpscalerContext* context);
FfxErrorCode ffxFsr3UpscalerContextGetGpuMemoryUsage(FfxFsr3UpscalerContext* context, FfxEffectMemoryUsage* usage);
