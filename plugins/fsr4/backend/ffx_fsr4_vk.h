// The FSR 4 plug-in's Vulkan backend: it checks the device, validates the sixteen compute shaders
// it is given and builds their pipelines (each descriptor set layout read from the shader's own
// bindings), keeps a table of resources, accepts the caller's images for one frame, stages
// constants in a ring, records scheduled jobs with their barriers and descriptor sets into the
// caller's command buffer, and recycles per-frame memory through three frame slots.
//
// It serves the model context through a table of functions (`FfxFsr4Interface`, the `cb`
// functions) and the plug-in through the direct `ffxFsr4Vk*` functions. The backend context lives
// in scratch memory the caller owns. Nothing here takes a lock: one context is used by one thread
// at a time. Nothing throws. Internal to the plug-in: nothing here is exported.
//
// A frame runs: `ffxFsr4VkRetireFrame` (optional), `ffxFsr4VkBeginFrame`,
// `ffxFsr4VkSetExternalImageState` per caller image, the model's registrations, constants and
// jobs, `cbExecuteJobs` (which ends the slot's use as current) and `cbUnregisterRes`. A slot stays
// in use until a retire with a completed frame number at or above its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include <vulkan/vulkan_core.h>

struct FfxFsr4VkContext;
struct FfxFsr4Interface;

// ---------------------------------------------------------------------------------------------
// Results of the table's functions: 0, or 0x80000000 plus a code.

typedef std::uint32_t FfxFsr4ErrorCode;
inline constexpr FfxFsr4ErrorCode FFX_FSR4_OK = 0;
inline constexpr FfxFsr4ErrorCode FFX_FSR4_ERROR_NULL_POINTER = 0x80000000u;
inline constexpr FfxFsr4ErrorCode FFX_FSR4_ERROR_INVALID_SIZE = 0x80000002u;
inline constexpr FfxFsr4ErrorCode FFX_FSR4_ERROR_UNKNOWN_KIND = 0x80000009u;
inline constexpr FfxFsr4ErrorCode FFX_FSR4_ERROR_INVALID_ARGUMENT = 0x8000000Au;
inline constexpr FfxFsr4ErrorCode FFX_FSR4_ERROR_OUT_OF_RANGE = 0x8000000Bu;
inline constexpr FfxFsr4ErrorCode FFX_FSR4_ERROR_BACKEND_API = 0x8000000Du;  // a Vulkan call failed

// ---------------------------------------------------------------------------------------------
// Sizes and limits.

inline constexpr std::size_t FFX_FSR4_VK_SCRATCH_MEMORY_SIZE = 3880928;
inline constexpr std::uint32_t FFX_FSR4_SHADER_COUNT = 16;
inline constexpr std::uint32_t FFX_FSR4_EFFECT = 22;  // the one effect the backend builds
inline constexpr std::uint32_t FFX_FSR4_FRAME_SLOTS = 3;
inline constexpr std::uint32_t FFX_FSR4_MAX_RESOURCES = 192;
inline constexpr std::uint32_t FFX_FSR4_MAX_EXTERNAL_IMAGES = 8;
inline constexpr std::uint32_t FFX_FSR4_MAX_PENDING_UPLOADS = 32;
inline constexpr std::uint32_t FFX_FSR4_MAX_JOBS = 96;
inline constexpr std::uint32_t FFX_FSR4_CONSTANT_RING_SIZE = 1572864;
inline constexpr std::uint32_t FFX_FSR4_CONSTANT_SLOT_SIZE = 524288;  // one region per frame slot
inline constexpr std::uint32_t FFX_FSR4_CONSTANT_ALIGNMENT = 256;

// Shader slots, in the sequence the backend description gives the shaders.
enum : std::uint32_t {
    FFX_FSR4_SHADER_PRE = 0,
    FFX_FSR4_SHADER_PASS1 = 1,  // passes 1 to 12 are slots 1 to 12
    FFX_FSR4_SHADER_PASS12 = 12,
    FFX_FSR4_SHADER_POST = 13,
    FFX_FSR4_SHADER_SHARPEN = 14,
    FFX_FSR4_SHADER_EXPOSURE = 15,
};

// ---------------------------------------------------------------------------------------------
// The backend description and the state of a caller's image.

struct FfxFsr4VkShader {
    const std::uint32_t* code;  // SPIR-V words; null with a size of 0 for an absent shader
    std::size_t size;           // bytes
    const char* entryPoint;     // null means "main"
};

struct FfxFsr4VkBackendDesc {
    VkDevice device;
    VkPhysicalDevice physicalDevice;
    const VkAllocationCallbacks* allocator;  // may be null; used for every object of the backend
    FfxFsr4VkShader shaders[FFX_FSR4_SHADER_COUNT];  // pre, pass 1 to 12, post, sharpening, exposure
    const void* modelInitializer;  // bytes and size both present or both absent
    std::size_t modelInitializerSize;
    const void* prePassWeights;  // likewise
    std::size_t prePassWeightsSize;
    void* scratchMemory;  // at least ffxFsr4VkGetScratchMemorySize() bytes; holds the context
    std::size_t scratchMemorySize;
};

// One of the caller's images and its states for the coming work.
struct FfxFsr4VkExternalImageState {
    std::uint32_t structSize;  // exactly 48
    VkImage image;
    VkImageView view;
    std::uint32_t layout;  // VkImageLayout, VkPipelineStageFlags, VkAccessFlags when the work starts
    std::uint32_t stageMask;
    std::uint32_t accessMask;
    std::uint32_t finalLayout;  // the state to leave it in
    std::uint32_t finalStageMask;
    std::uint32_t finalAccessMask;
};
static_assert(sizeof(FfxFsr4VkExternalImageState) == 48);

// ---------------------------------------------------------------------------------------------
// Resources.

// A resource of the table: its index, or -1 for none.
typedef std::int32_t FfxFsr4ResourceHandle;
inline constexpr FfxFsr4ResourceHandle FFX_FSR4_NO_RESOURCE = -1;

// Kinds of resource records and descriptions.
enum : std::uint32_t {
    FFX_FSR4_RESOURCE_BUFFER = 0,
    FFX_FSR4_RESOURCE_TEXTURE_1D = 1,
    FFX_FSR4_RESOURCE_TEXTURE_2D = 2,
};

// States of a resource record.
enum : std::uint32_t {
    FFX_FSR4_STATE_SHADER_READ_WRITE = 2,
    FFX_FSR4_STATE_COMPUTE_READ = 4,
};

// Surface formats of images (the code and its VkFormat).
enum : std::uint32_t {
    FFX_FSR4_FORMAT_R32G32B32A32_FLOAT = 3,
    FFX_FSR4_FORMAT_R16G16B16A16_FLOAT = 4,
    FFX_FSR4_FORMAT_R8_UINT = 7,
    FFX_FSR4_FORMAT_R32_UINT = 8,
    FFX_FSR4_FORMAT_R8G8B8A8_UNORM = 10,
    FFX_FSR4_FORMAT_R11G11B10_FLOAT = 16,
    FFX_FSR4_FORMAT_R16G16_FLOAT = 18,
    FFX_FSR4_FORMAT_R16G16_UINT = 19,
    FFX_FSR4_FORMAT_R16_FLOAT = 21,
    FFX_FSR4_FORMAT_R8_UNORM = 25,
    FFX_FSR4_FORMAT_R32_FLOAT = 28,
};

// The VkFormat of a surface format, VK_FORMAT_UNDEFINED for an unknown one.
VkFormat ffxFsr4VkFormat(std::uint32_t surfaceFormat);

// A resource the model hands over: a caller's image (`resource` its VkImageView, declared first
// with ffxFsr4VkSetExternalImageState) or buffer (`resource` its VkBuffer, `width` its size in
// bytes). A null `resource` marks an absent one.
struct FfxFsr4Resource {
    void* resource;
    std::uint32_t type;  // FFX_FSR4_RESOURCE_*
    std::uint32_t format;
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t depth;
    std::uint32_t mipCount;
    std::uint32_t flags;
    std::uint32_t usage;
    std::uint32_t state;  // FFX_FSR4_STATE_*
};
static_assert(sizeof(FfxFsr4Resource) == 48);

// A resource the backend makes.
struct FfxFsr4CreateResourceDesc {
    std::uint32_t type;    // FFX_FSR4_RESOURCE_*
    std::uint32_t format;  // images: a surface format
    std::uint32_t width;   // images
    std::uint32_t height;  // 2-D images
    // Buffers: `size` bytes; with a size of 0 and no initial data, `elementCount` 4-byte elements
    // (one when 0). Initial data needs a size and is uploaded by the next cbExecuteJobs.
    std::uint64_t size;
    std::uint32_t elementCount;
    std::uint32_t reserved;
    const void* initialData;
};

// What cbGetResDesc reports of an entry.
struct FfxFsr4ResourceDescription {
    std::uint32_t type;  // FFX_FSR4_RESOURCE_BUFFER, or FFX_FSR4_RESOURCE_TEXTURE_2D for every image
    std::uint32_t width;  // buffers: the size in bytes (at most 4 GiB - 1 is reported)
    std::uint32_t height;
};

// ---------------------------------------------------------------------------------------------
// Constants and jobs.

// A block of constants staged in the ring (cbStageCbuf's result).
struct FfxFsr4ConstantBuffer {
    std::uint32_t offset;  // in the ring
    std::uint32_t reserved;  // 0
    std::uint32_t size;
};

enum : std::uint32_t {
    FFX_FSR4_JOB_CLEAR = 0,
    FFX_FSR4_JOB_COPY = 1,
    FFX_FSR4_JOB_COMPUTE = 2,
};

inline constexpr std::uint32_t FFX_FSR4_JOB_MAX_TEXTURES = 32;
inline constexpr std::uint32_t FFX_FSR4_JOB_MAX_BUFFERS = 4;
inline constexpr std::uint32_t FFX_FSR4_JOB_MAX_CONSTANT_BUFFERS = 4;

// One dispatch of a pipeline. The pipelines of the pre, post, sharpening and exposure shaders take
// read texture i at binding i (0 to 20), written texture i at binding 21 + i (21 to 33), one
// written buffer at binding 32 and constant buffers at 43 and then 34; texture entries of -1 are
// skipped. The network passes take two read buffers at bindings 0 and 1 and two written ones at 2
// and 3.
struct FfxFsr4ComputeJob {
    std::uint32_t pipeline;  // 1 to 16: shader slot + 1
    std::uint32_t dimensions[3];
    std::uint32_t readTextureCount;
    FfxFsr4ResourceHandle readTextures[FFX_FSR4_JOB_MAX_TEXTURES];
    std::uint32_t writtenTextureCount;
    FfxFsr4ResourceHandle writtenTextures[FFX_FSR4_JOB_MAX_TEXTURES];
    std::uint32_t readBufferCount;
    FfxFsr4ResourceHandle readBuffers[FFX_FSR4_JOB_MAX_BUFFERS];
    std::uint32_t writtenBufferCount;
    FfxFsr4ResourceHandle writtenBuffers[FFX_FSR4_JOB_MAX_BUFFERS];
    std::uint32_t constantBufferCount;
    FfxFsr4ConstantBuffer constantBuffers[FFX_FSR4_JOB_MAX_CONSTANT_BUFFERS];
};

// A copy between two buffer entries.
struct FfxFsr4CopyJob {
    FfxFsr4ResourceHandle source;
    FfxFsr4ResourceHandle destination;
    std::uint64_t sourceOffset;
    std::uint64_t destinationOffset;
    std::uint64_t size;
};

// A buffer filled with zero over its whole size, or an image cleared to `color` (converted to
// integers for integer formats).
struct FfxFsr4ClearJob {
    FfxFsr4ResourceHandle target;
    float color[4];
};

struct FfxFsr4GpuJob {
    std::uint32_t kind;  // FFX_FSR4_JOB_*
    union {
        FfxFsr4ComputeJob compute;
        FfxFsr4CopyJob copy;
        FfxFsr4ClearJob clear;
    };
};

// What cbGetDeviceCaps reports.
struct FfxFsr4DeviceCaps {
    std::uint32_t shaderModel;  // 100
    std::uint32_t fp16Supported;
    std::uint32_t int8DotProductSupported;
};

// A pipeline name: 1 to 16 (shader slot + 1), 0 for none.
typedef std::uint32_t FfxFsr4Pipeline;

// ---------------------------------------------------------------------------------------------
// The function table, in the shape the model context uses (24 pointer-sized slots).

typedef std::uint32_t (*FfxFsr4GetSdkVersionFunc)(FfxFsr4Interface* backend);
typedef FfxFsr4ErrorCode (*FfxFsr4GetEffectGpuMemUsageFunc)(FfxFsr4Interface* backend, std::uint32_t effectContextId,
                                                           std::uint64_t* bytes);
typedef FfxFsr4ErrorCode (*FfxFsr4CreateBackendCtxFunc)(FfxFsr4Interface* backend, std::uint32_t effect,
                                                       std::uint32_t* effectContextId);
typedef FfxFsr4ErrorCode (*FfxFsr4GetDeviceCapsFunc)(FfxFsr4Interface* backend, FfxFsr4DeviceCaps* caps);
typedef FfxFsr4ErrorCode (*FfxFsr4DestroyBackendCtxFunc)(FfxFsr4Interface* backend, std::uint32_t effectContextId);
typedef FfxFsr4ErrorCode (*FfxFsr4CreateResFunc)(FfxFsr4Interface* backend, const FfxFsr4CreateResourceDesc* desc,
                                                std::uint32_t effectContextId, FfxFsr4ResourceHandle* out);
typedef FfxFsr4ErrorCode (*FfxFsr4RegisterResFunc)(FfxFsr4Interface* backend, const FfxFsr4Resource* record,
                                                  std::uint32_t effectContextId, FfxFsr4ResourceHandle* out);
// The entry's VkImage or VkBuffer as an integer, 0 for none.
typedef std::uint64_t (*FfxFsr4GetResFunc)(FfxFsr4Interface* backend, FfxFsr4ResourceHandle resource);
typedef FfxFsr4ErrorCode (*FfxFsr4UnregisterResFunc)(FfxFsr4Interface* backend, VkCommandBuffer commandBuffer,
                                                    std::uint32_t effectContextId);
typedef FfxFsr4ErrorCode (*FfxFsr4RegStaticResFunc)(FfxFsr4Interface* backend, const void* desc,
                                                   std::uint32_t effectContextId);
typedef FfxFsr4ErrorCode (*FfxFsr4GetResDescFunc)(FfxFsr4Interface* backend, FfxFsr4ResourceHandle resource,
                                                 FfxFsr4ResourceDescription* out);
typedef FfxFsr4ErrorCode (*FfxFsr4DestroyResFunc)(FfxFsr4Interface* backend, FfxFsr4ResourceHandle resource,
                                                 std::uint32_t effectContextId);
typedef FfxFsr4ErrorCode (*FfxFsr4MapResFunc)(FfxFsr4Interface* backend, FfxFsr4ResourceHandle resource, void** data);
typedef FfxFsr4ErrorCode (*FfxFsr4UnmapResFunc)(FfxFsr4Interface* backend, FfxFsr4ResourceHandle resource);
typedef FfxFsr4ErrorCode (*FfxFsr4StageCbufFunc)(FfxFsr4Interface* backend, const void* data, std::uint32_t size,
                                                FfxFsr4ConstantBuffer* out);
typedef FfxFsr4ErrorCode (*FfxFsr4CreatePipelineFunc)(FfxFsr4Interface* backend, std::uint32_t effect,
                                                     std::uint32_t pass, const char* name,
                                                     std::uint32_t effectContextId, FfxFsr4Pipeline* out);
typedef FfxFsr4ErrorCode (*FfxFsr4DestroyPipelineFunc)(FfxFsr4Interface* backend, FfxFsr4Pipeline* pipeline,
                                                      std::uint32_t effectContextId);
typedef FfxFsr4ErrorCode (*FfxFsr4ScheduleJobFunc)(FfxFsr4Interface* backend, const FfxFsr4GpuJob* job);
typedef FfxFsr4ErrorCode (*FfxFsr4ExecuteJobsFunc)(FfxFsr4Interface* backend, VkCommandBuffer commandBuffer,
                                                  std::uint32_t effectContextId);
typedef FfxFsr4ErrorCode (*FfxFsr4SwapChainFunc)(FfxFsr4Interface* backend, const void* config);
typedef void (*FfxFsr4RegCbAllocFunc)(FfxFsr4Interface* backend, void* allocator);

struct FfxFsr4Interface {
    FfxFsr4GetSdkVersionFunc cbGetSDKVersion;  // 0x800000
    FfxFsr4GetEffectGpuMemUsageFunc cbGetEffectGpuMemUsage;
    FfxFsr4CreateBackendCtxFunc cbCreateBackendCtx;
    FfxFsr4GetDeviceCapsFunc cbGetDeviceCaps;
    FfxFsr4DestroyBackendCtxFunc cbDestroyBackendCtx;
    FfxFsr4CreateResFunc cbCreateRes;
    FfxFsr4RegisterResFunc cbRegisterRes;
    FfxFsr4GetResFunc cbGetRes;
    FfxFsr4UnregisterResFunc cbUnregisterRes;
    FfxFsr4RegStaticResFunc cbRegStaticRes;
    FfxFsr4GetResDescFunc cbGetResDesc;
    FfxFsr4DestroyResFunc cbDestroyRes;
    FfxFsr4MapResFunc cbMapRes;
    FfxFsr4UnmapResFunc cbUnmapRes;
    FfxFsr4StageCbufFunc cbStageCbuf;
    FfxFsr4CreatePipelineFunc cbCreatePipeline;
    FfxFsr4DestroyPipelineFunc cbDestroyPipeline;
    FfxFsr4ScheduleJobFunc cbScheduleJob;
    FfxFsr4ExecuteJobsFunc cbExecuteJobs;
    FfxFsr4SwapChainFunc cbSwapChain;
    FfxFsr4RegCbAllocFunc cbRegCbAlloc;
    void* scratchMemory;
    std::size_t scratchMemorySize;
    FfxFsr4VkContext* backendContext;
};
static_assert(sizeof(FfxFsr4Interface) == 192);

// ---------------------------------------------------------------------------------------------
// Direct functions. Results are VkResult values: VK_NOT_READY from ffxFsr4VkBeginFrame when no
// slot is free; VK_ERROR_INITIALIZATION_FAILED for null arguments; VK_ERROR_DEVICE_LOST when a
// descriptor pool cannot be reset; VK_ERROR_FEATURE_NOT_PRESENT and VK_ERROR_FORMAT_NOT_SUPPORTED
// for a device that lacks something; VK_ERROR_INVALID_SHADER_NV for bad shaders;
// VK_ERROR_VALIDATION_FAILED_EXT for calls in the wrong state or bad records;
// VK_ERROR_OUT_OF_POOL_MEMORY when the external image table is full; or the error of a Vulkan call.

std::size_t ffxFsr4VkGetScratchMemorySize();

// Builds the backend in the description's scratch memory and fills `table`. The device must
// offer shaderFloat16, shaderInt8, shaderInt16, shaderIntegerDotProduct,
// shaderStorageImageExtendedFormats and shaderStorageImageWriteWithoutFormat, sampling with linear
// filtering of R16G16B16A16_SFLOAT, R8G8B8A8_UNORM and R32_SFLOAT, and, when a shader declares
// compute derivatives, VK_KHR_compute_shader_derivatives with the matching features. Every shader
// passes the SPIR-V validator (Vulkan 1.2 rules) and the binding contract of its slot.
VkResult ffxFsr4VkCreateContext(const FfxFsr4VkBackendDesc* desc, FfxFsr4Interface* table);

// Releases every object the backend made. It does not wait for the device: the caller makes sure
// that no command buffer that uses them is still executing.
VkResult ffxFsr4VkDestroyContext(FfxFsr4VkContext* context);

VkResult ffxFsr4VkBeginFrame(FfxFsr4VkContext* context, std::uint64_t frame);
VkResult ffxFsr4VkRetireFrame(FfxFsr4VkContext* context, std::uint64_t completedFrame);
VkResult ffxFsr4VkSetExternalImageState(FfxFsr4VkContext* context, const FfxFsr4VkExternalImageState* state);

// The private copies of the model initializers and of the pre-pass weights (null and 0 when
// absent).
const void* ffxFsr4VkGetModelInitializer(const FfxFsr4VkContext* context, std::size_t* size);
const void* ffxFsr4VkGetPrePassWeights(const FfxFsr4VkContext* context, std::size_t* size);

// The checks a shader of a slot passes at creation, alone: SPIR-V validation and the binding
// contract (entry point "main" when null).
VkResult ffxFsr4VkValidateShaderLayout(const std::uint32_t* code, std::size_t size, std::uint32_t slot,
                                       const char* entryPoint);

// Accessors of image entries (VK_NULL_HANDLE, 0 and false for anything else).
VkImage ffxFsr4VkGetImage(const FfxFsr4VkContext* context, FfxFsr4ResourceHandle resource);
std::uint32_t ffxFsr4VkGetWidth(const FfxFsr4VkContext* context, FfxFsr4ResourceHandle resource);
std::uint32_t ffxFsr4VkGetHeight(const FfxFsr4VkContext* context, FfxFsr4ResourceHandle resource);
bool ffxFsr4VkNeedsInitialTransition(const FfxFsr4VkContext* context, FfxFsr4ResourceHandle resource);
void ffxFsr4VkMarkImageInitialized(FfxFsr4VkContext* context, FfxFsr4ResourceHandle resource);
