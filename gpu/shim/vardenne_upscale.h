/* The binary interface between the runtime and its upscaler plug-ins, version 2.
 *
 * A plug-in is a shared library with one export of type VardenneUpscaleGetApi
 * ("vardenne_fsr_get_api"; the DLSS provider's is "vardenne_dlss_get_api") that fills a table
 * of five entry points. Plain C: unmangled names and the platform's plain structure layout
 * (x86-64, natural alignment, pointers, handles, function pointers and size_t 8 bytes, Vulkan
 * enumerations and VkBool32 4 bytes). The sizes and offsets checked below are part of the
 * interface; the header compiles as C and as C++.
 *
 * A plug-in records its work into a command buffer the caller owns and submits. It never
 * submits or presents on its own; it may wait on `graphics_queue` (vkQueueWaitIdle) when it
 * must recover frame slots.
 *
 * What a caller owes every plug-in:
 * - It calls `create`, `dispatch` and `destroy` while holding the lock it takes around every
 *   submission to `graphics_queue` (in the runtime, Vulkan::Scheduler::SubmitMutex()), so that
 *   a plug-in's wait on that queue never overlaps a submission to it.
 * - `gpu_frames_completed` of a frame counts the dispatches of that same context whose
 *   command buffers the GPU has finished executing (not presentations). It never decreases, and
 *   never counts a dispatch that has not finished; a plug-in retires its per-frame resources by
 *   it, so a count that runs ahead lets it reuse resources still in use on the GPU.
 * - The queue is externally synchronised: a plug-in touches it only through vkQueueWaitIdle
 *   (found with `get_device_proc_addr`), inside the calls above, under the caller's lock.
 *
 * Every entry point but `destroy` returns a status. One that takes a message buffer writes at
 * most one message, only when `error` is not null and `error_size` is not zero, cut to
 * `error_size` - 1 characters and always terminated. No exception leaves an entry point.
 * A context is used by one thread at a time. */
#ifndef VARDENNE_UPSCALE_H
#define VARDENNE_UPSCALE_H

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan_core.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VARDENNE_UPSCALE_ABI_VERSION 2u

/* Marks a plug-in's export. */
#if defined(_WIN32)
#define VARDENNE_UPSCALE_EXPORT __declspec(dllexport)
#else
#define VARDENNE_UPSCALE_EXPORT __attribute__((visibility("default")))
#endif

typedef enum VardenneUpscaleStatus {
    VARDENNE_UPSCALE_OK = 0,
    /* A null argument, bad sizes or flags, a missing handle, an invalid image or frame value. */
    VARDENNE_UPSCALE_INVALID_ARGUMENT = 1,
    /* Another interface version, or the device lacks something the plug-in needs. */
    VARDENNE_UPSCALE_UNSUPPORTED = 2,
    /* The upscaler's own machinery failed, or an exception was caught at the boundary. */
    VARDENNE_UPSCALE_BACKEND_ERROR = 3
} VardenneUpscaleStatus;

/* Bits of VardenneUpscaleConfig::flags; a value of 16 or more is invalid. */
enum {
    VARDENNE_UPSCALE_HDR = 1,            /* the colour input is high-dynamic-range colour */
    VARDENNE_UPSCALE_DEPTH_INVERTED = 2, /* depth is reversed */
    VARDENNE_UPSCALE_DEPTH_INFINITE = 4, /* the projection has an infinite far plane */
    VARDENNE_UPSCALE_MOTION_JITTERED = 8 /* the motion vectors include the camera jitter */
};

/* The caller's Vulkan device; read by `create` only. */
typedef struct VardenneUpscaleDevice {
    VkInstance instance;
    VkPhysicalDevice physical_device;
    VkDevice device;
    PFN_vkGetInstanceProcAddr get_instance_proc_addr;
    PFN_vkGetDeviceProcAddr get_device_proc_addr;
    /* The queue to which the caller submits the command buffers given to `dispatch`. */
    VkQueue graphics_queue;
    uint32_t graphics_queue_family;
    /* 1 when the device was created with shaderStorageImageWriteWithoutFormat enabled. */
    VkBool32 shader_storage_image_write_without_format_enabled;
} VardenneUpscaleDevice;

/* Read by `create` only. */
typedef struct VardenneUpscaleConfig {
    uint32_t max_render_width; /* largest input (render) size any frame will use */
    uint32_t max_render_height;
    uint32_t output_width; /* size of the output image, fixed for the context */
    uint32_t output_height;
    uint32_t flags;
} VardenneUpscaleConfig;

/* One image of a frame. */
typedef struct VardenneUpscaleImage {
    VkImage image;
    VkImageView view; /* its first mip level and layer, in `format` */
    VkFormat format;
    uint32_t width;
    uint32_t height;
    VkImageUsageFlags usage; /* the usage flags it was created with */
    /* The layout it is in when the recorded work starts, and in which that work leaves it. */
    VkImageLayout layout;
} VardenneUpscaleImage;

/* One frame's input; read by `dispatch` only. */
typedef struct VardenneUpscaleFrame {
    /* Recording, from a pool of `graphics_queue_family`. */
    VkCommandBuffer command_buffer;
    VardenneUpscaleImage color;  /* jittered scene colour at render size */
    VardenneUpscaleImage depth;  /* scene depth at render size */
    VardenneUpscaleImage motion; /* screen-space motion vectors at render size */
    VardenneUpscaleImage output; /* receives the upscaled colour at output size */
    uint32_t render_width;       /* the valid region of the inputs this frame */
    uint32_t render_height;
    float jitter_x; /* sub-pixel camera jitter of this frame */
    float jitter_y;
    float motion_scale_x; /* scale applied to the components of `motion` */
    float motion_scale_y;
    float frame_time_ms; /* time since the previous frame */
    float pre_exposure;  /* exposure already applied to `color` */
    float camera_near;
    float camera_far;
    float vertical_fov;     /* radians */
    uint32_t reset_history; /* 1: discard the history this frame; else 0 */
    /* This context's dispatches the GPU has finished (see the caller's duties above). */
    uint64_t gpu_frames_completed;
} VardenneUpscaleFrame;

/* Reports the Vulkan instance extensions the plug-in needs, as a count and a static array. */
typedef VardenneUpscaleStatus (*VardenneUpscaleRequiredInstanceExtensions)(
    uint32_t* count, const char* const** names, char* error, size_t error_size);
/* Reports the device extensions it needs on that device; the caller enables every one before it
 * creates the device. */
typedef VardenneUpscaleStatus (*VardenneUpscaleRequiredDeviceExtensions)(
    VkInstance instance, VkPhysicalDevice physical_device, uint32_t* count,
    const char* const** names, char* error, size_t error_size);
/* Builds an upscaler for exactly this output size and largest render size. `*context` is null
 * after every failure. The records are copied. */
typedef VardenneUpscaleStatus (*VardenneUpscaleCreate)(const VardenneUpscaleDevice* device,
                                                       const VardenneUpscaleConfig* config,
                                                       void** context, char* error,
                                                       size_t error_size);
/* Records one upscale into the frame's command buffer. The images and views stay alive until
 * that command buffer has executed. */
typedef VardenneUpscaleStatus (*VardenneUpscaleDispatch)(void* context,
                                                         const VardenneUpscaleFrame* frame,
                                                         char* error, size_t error_size);
/* Releases the context; null does nothing. No command buffer using it may still execute. */
typedef void (*VardenneUpscaleDestroy)(void* context);

/* The table a plug-in fills. `name`, `version` and the extension name arrays are static data of
 * the plug-in, valid while it stays loaded. */
typedef struct VardenneUpscaleProviderApi {
    uint32_t abi_version;
    const char* name;
    const char* version;
    VardenneUpscaleRequiredInstanceExtensions required_instance_extensions;
    VardenneUpscaleRequiredDeviceExtensions required_device_extensions;
    VardenneUpscaleCreate create;
    VardenneUpscaleDispatch dispatch;
    VardenneUpscaleDestroy destroy;
} VardenneUpscaleProviderApi;

/* The export: with a null `out` returns 1 and touches nothing; otherwise zeroes all of `*out`,
 * returns 2 for another version than 2, else fills the table and returns 0. */
typedef VardenneUpscaleStatus (*VardenneUpscaleGetApi)(uint32_t abi_version,
                                                       VardenneUpscaleProviderApi* out);

VARDENNE_UPSCALE_EXPORT VardenneUpscaleStatus vardenne_fsr_get_api(uint32_t abi_version,
                                                                   VardenneUpscaleProviderApi* out);

#ifdef __cplusplus
} /* extern "C" */
#define VARDENNE_UPSCALE_LAYOUT_CHECK(condition) static_assert(condition, #condition)
#else
#define VARDENNE_UPSCALE_LAYOUT_CHECK(condition) _Static_assert(condition, #condition)
#endif

VARDENNE_UPSCALE_LAYOUT_CHECK(sizeof(VardenneUpscaleStatus) == 4);

VARDENNE_UPSCALE_LAYOUT_CHECK(sizeof(VardenneUpscaleDevice) == 56);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleDevice, instance) == 0);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleDevice, physical_device) == 8);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleDevice, device) == 16);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleDevice, get_instance_proc_addr) == 24);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleDevice, get_device_proc_addr) == 32);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleDevice, graphics_queue) == 40);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleDevice, graphics_queue_family) == 48);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleDevice,
                                       shader_storage_image_write_without_format_enabled) == 52);

VARDENNE_UPSCALE_LAYOUT_CHECK(sizeof(VardenneUpscaleConfig) == 20);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleConfig, max_render_width) == 0);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleConfig, max_render_height) == 4);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleConfig, output_width) == 8);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleConfig, output_height) == 12);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleConfig, flags) == 16);

VARDENNE_UPSCALE_LAYOUT_CHECK(sizeof(VardenneUpscaleImage) == 40);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleImage, image) == 0);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleImage, view) == 8);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleImage, format) == 16);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleImage, width) == 20);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleImage, height) == 24);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleImage, usage) == 28);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleImage, layout) == 32);

VARDENNE_UPSCALE_LAYOUT_CHECK(sizeof(VardenneUpscaleFrame) == 224);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleFrame, command_buffer) == 0);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleFrame, color) == 8);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleFrame, depth) == 48);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleFrame, motion) == 88);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleFrame, output) == 128);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleFrame, render_width) == 168);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleFrame, render_height) == 172);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleFrame, jitter_x) == 176);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleFrame, jitter_y) == 180);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleFrame, motion_scale_x) == 184);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleFrame, motion_scale_y) == 188);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleFrame, frame_time_ms) == 192);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleFrame, pre_exposure) == 196);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleFrame, camera_near) == 200);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleFrame, camera_far) == 204);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleFrame, vertical_fov) == 208);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleFrame, reset_history) == 212);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleFrame, gpu_frames_completed) == 216);

VARDENNE_UPSCALE_LAYOUT_CHECK(sizeof(VardenneUpscaleProviderApi) == 64);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleProviderApi, abi_version) == 0);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleProviderApi, name) == 8);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleProviderApi, version) == 16);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleProviderApi, required_instance_extensions) ==
                              24);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleProviderApi, required_device_extensions) ==
                              32);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleProviderApi, create) == 40);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleProviderApi, dispatch) == 48);
VARDENNE_UPSCALE_LAYOUT_CHECK(offsetof(VardenneUpscaleProviderApi, destroy) == 56);

#undef VARDENNE_UPSCALE_LAYOUT_CHECK

#endif /* VARDENNE_UPSCALE_H */
