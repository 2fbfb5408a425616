// The FSR 3 plug-in's entry points: they check the caller's records, translate them into the
// portable layer's records and the layer's results back into statuses and messages. The layer
// (portable/) drives the upscaler; its contexts keep at most four frames' worth of per-frame
// objects, so a dispatch that would have a fifth frame of its context outstanding on the GPU
// first waits for the caller's queue to drain (the interface allows that wait).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "ffx_vk_portable.h"
#include "upscale_plugin.h"

namespace {

using UpscalePlugin::Report;

constexpr const char* kName = "AMD FSR";
constexpr const char* kVersion = "3.1.4 (stand-in upscaler; no vendor SDK)";

// Earlier dispatches of one layer context that may still execute when another one is recorded.
constexpr std::uint64_t kMaxOutstandingFrames = 3;

// The object behind the opaque handle that Create gives out. MakeContext allocates it, Dispatch
// reads and updates it without a lock, and Destroy frees it, so calls on one handle must not
// overlap.
struct Context {
    VardenneUpscaleConfig config{};
    // Owned by this context, but freed by the layer's own destroy call, which Destroy makes before
    // deleting the context.
    FfxVkPortableUpscaleContext* upscale = nullptr;
    // The next recording discards the history.
    bool reset_pending = true;
    // What the slot guard needs: the caller's queue and its drain.
    VkQueue queue = VK_NULL_HANDLE;
    // May be null: creation does not insist on it, and ClaimFrame reports the lack only when it
    // has to drain the queue.
    PFN_vkQueueWaitIdle queue_wait_idle = nullptr;
    std::uint64_t frames_begun = 0;   // dispatches that passed their checks
    std::uint64_t frames_drained = 0; // of those, finished at the last drain of the queue
};

// Folds the layer's results into the interface's fewer statuses. Bad arguments, short records and
// failed validation become an invalid argument, and a device that lacks support becomes
// unsupported. The rest, such as running out of memory, stay a backend error. The number in the
// message keeps the exact result visible.
VardenneUpscaleStatus FromLayerResult(FfxVkPortableResult result, char* error,
                                      std::size_t error_size) {
    if (result == FFX_VK_PORTABLE_OK) {
        return Report(VARDENNE_UPSCALE_OK, "", error, error_size);
    }
    VardenneUpscaleStatus status = VARDENNE_UPSCALE_BACKEND_ERROR;
    if (result == FFX_VK_PORTABLE_ERROR_INVALID_ARGUMENT ||
        result == FFX_VK_PORTABLE_ERROR_STRUCT_SIZE || result == FFX_VK_PORTABLE_ERROR_VALIDATION) {
        status = VARDENNE_UPSCALE_INVALID_ARGUMENT;
    } else if (result == FFX_VK_PORTABLE_ERROR_UNSUPPORTED_DEVICE) {
        status = VARDENNE_UPSCALE_UNSUPPORTED;
    }
    char text[96];
    std::snprintf(text, sizeof(text), "FSR 3.1.4 Vulkan backend error %d", result);
    return Report(status, text, error, error_size);
}

// Two layer flags are set whatever the caller asks. Exposure is automatic because Record passes no
// exposure image, and dynamic resolution is on because a frame's render size may lie below the
// configured maximum.
std::uint32_t LayerFlags(std::uint32_t flags) {
    std::uint32_t layer = FFX_VK_PORTABLE_UPSCALE_AUTO_EXPOSURE |
                          FFX_VK_PORTABLE_UPSCALE_DYNAMIC_RESOLUTION;
    if (flags & VARDENNE_UPSCALE_HDR) {
        layer |= FFX_VK_PORTABLE_UPSCALE_HDR;
    }
    if (flags & VARDENNE_UPSCALE_MOTION_JITTERED) {
        layer |= FFX_VK_PORTABLE_UPSCALE_MOTION_VECTORS_JITTERED;
    }
    if (flags & VARDENNE_UPSCALE_DEPTH_INVERTED) {
        layer |= FFX_VK_PORTABLE_UPSCALE_DEPTH_INVERTED;
    }
    if (flags & VARDENNE_UPSCALE_DEPTH_INFINITE) {
        layer |= FFX_VK_PORTABLE_UPSCALE_DEPTH_INFINITE;
    }
    return layer;
}

// Describes a caller's image to the layer as one mip level, one array layer and one sample.
// `state` must agree with the layout that CheckFrame demanded: shader read for inputs, shader
// read-write for the output.
FfxVkPortableImage LayerImage(const VardenneUpscaleImage& image, std::uint32_t state) {
    FfxVkPortableImage layer{};
    // The layer refuses an image record whose size field is too small before it looks at the other
    // fields.
    layer.structSize = sizeof(FfxVkPortableImage);
    layer.image = image.image;
    layer.format = image.format;
    layer.extent = {image.width, image.height};
    layer.mipLevels = 1;
    layer.arrayLayers = 1;
    layer.usage = image.usage;
    layer.sampleCount = 1;
    layer.state = state;
    return layer;
}

VardenneUpscaleStatus InstanceExtensions(std::uint32_t* count, const char* const** names,
                                         char* error, std::size_t error_size) noexcept {
    return UpscalePlugin::NoInstanceExtensions(count, names, error, error_size);
}

// No device extensions are asked for, so a successful call gives a count of 0 and a null list. The
// two handles are only tested for null; the device itself is not queried.
VardenneUpscaleStatus DeviceExtensions(VkInstance instance, VkPhysicalDevice physical_device,
                                       std::uint32_t* count, const char* const** names,
                                       char* error, std::size_t error_size) noexcept {
    if (count == nullptr || names == nullptr) {
        // The rule of a null output is that of the instance extensions.
        return UpscalePlugin::NoInstanceExtensions(count, names, error, error_size);
    }
    *count = 0;
    *names = nullptr;
    if (instance == VK_NULL_HANDLE || physical_device == VK_NULL_HANDLE) {
        return Report(VARDENNE_UPSCALE_INVALID_ARGUMENT, "Vulkan device query handles are null",
                      error, error_size);
    }
    return Report(VARDENNE_UPSCALE_OK, "", error, error_size);
}

// The device checks that need the physical device, then the layer's context.
VardenneUpscaleStatus MakeContext(const VardenneUpscaleDevice& device,
                                  const VardenneUpscaleConfig& config, void** context,
                                  char* error, std::size_t error_size) {
    // The queries are looked up through the caller's loader, so the plug-in uses the same Vulkan
    // instance as the host. A missing entry point ends creation before anything is allocated.
    const auto get_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        device.get_instance_proc_addr(device.instance, "vkGetPhysicalDeviceProperties"));
    const auto get_families = reinterpret_cast<PFN_vkGetPhysicalDeviceQueueFamilyProperties>(
        device.get_instance_proc_addr(device.instance, "vkGetPhysicalDeviceQueueFamilyProperties"));
    if (get_properties == nullptr || get_families == nullptr) {
        return Report(VARDENNE_UPSCALE_UNSUPPORTED, "Vulkan physical-device queries unavailable",
                      error, error_size);
    }
    VkPhysicalDeviceProperties properties{};
    get_properties(device.physical_device, &properties);
    // The version packs the minor number from bit 12 upwards. Version 1.1 with the highest patch,
    // 4095, is 0x401FFF and is refused; 1.2.0 is 0x402000 and passes.
    if (!UpscalePlugin::MeetsVulkan12(properties.apiVersion)) {
        return Report(VARDENNE_UPSCALE_UNSUPPORTED, "FSR provider requires Vulkan 1.2", error,
                      error_size);
    }
    // Only the output is compared, since CheckConfiguration has already made sure that the render
    // size does not exceed it.
    if (properties.limits.maxImageDimension2D < config.output_width ||
        properties.limits.maxImageDimension2D < config.output_height) {
        return Report(VARDENNE_UPSCALE_INVALID_ARGUMENT, "Output exceeds Vulkan image limits",
                      error, error_size);
    }
    // The first call asks for the count and the second fills the array.
    std::uint32_t family_count = 0;
    get_families(device.physical_device, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    get_families(device.physical_device, &family_count, families.data());
    // The second call writes back how many entries it filled. Cutting the vector to that number
    // keeps the index test below from accepting an entry that was not written.
    families.resize(std::min<std::size_t>(family_count, families.size()));
    if (families.empty() || device.graphics_queue_family >= families.size()) {
        return Report(VARDENNE_UPSCALE_INVALID_ARGUMENT, "Invalid graphics queue family", error,
                      error_size);
    }
    const VkQueueFamilyProperties& family = families[device.graphics_queue_family];
    // The family must have a queue and support compute, because the upscaler's work is recorded
    // into a command buffer meant for this queue.
    if (family.queueCount == 0 || (family.queueFlags & VK_QUEUE_COMPUTE_BIT) == 0) {
        return Report(VARDENNE_UPSCALE_UNSUPPORTED, "Caller queue must support compute", error,
                      error_size);
    }

    // The unique pointer frees the context on each failing return below. It is also allocated
    // before the layer's context exists, so a failed allocation here leaves no layer context
    // behind.
    auto made = std::make_unique<Context>();
    made->config = config;
    made->queue = device.graphics_queue;
    made->queue_wait_idle = reinterpret_cast<PFN_vkQueueWaitIdle>(
        device.get_device_proc_addr(device.device, "vkQueueWaitIdle"));

    FfxVkPortableDeviceInfo info{};
    info.structSize = sizeof(FfxVkPortableDeviceInfo);
    info.instance = device.instance;
    info.physicalDevice = device.physical_device;
    info.device = device.device;
    info.getDeviceProcAddr = device.get_device_proc_addr;
    info.queue = device.graphics_queue;
    info.queueFamilyIndex = device.graphics_queue_family;
    // The constant is true to the device: CheckConfiguration let the call through only because the
    // caller's own field was 1.
    info.storageImageWriteWithoutFormat = 1;
    FfxVkPortableUpscaleCreateInfo create{};
    create.structSize = sizeof(FfxVkPortableUpscaleCreateInfo);
    create.flags = LayerFlags(config.flags);
    create.maxRenderSize = {config.max_render_width, config.max_render_height};
    // Record sends this same output size with each frame, whereas the render size above is an
    // upper limit that single frames may stay under.
    create.maxUpscaleSize = {config.output_width, config.output_height};
    const FfxVkPortableResult result =
        ffxVkPortableUpscaleContextCreate(&info, &create, &made->upscale);
    if (result != FFX_VK_PORTABLE_OK) {
        return FromLayerResult(result, error, error_size);
    }
    // Dispatch and Destroy hand this pointer to the layer unchecked, so a null one must not leave
    // this function inside a context.
    if (made->upscale == nullptr) {
        return Report(VARDENNE_UPSCALE_BACKEND_ERROR, "FSR returned a null context", error,
                      error_size);
    }
    *context = made.release();
    // Ownership has now passed to the caller, who gives it back through Destroy.
    return Report(VARDENNE_UPSCALE_OK, "", error, error_size);
}

VardenneUpscaleStatus Create(const VardenneUpscaleDevice* device,
                             const VardenneUpscaleConfig* config, void** context, char* error,
                             std::size_t error_size) noexcept {
    using UpscalePlugin::ConfigCheck;
    // Each failed rule returns from inside the switch, so the dereferences in the guarded call
    // below are reached only with non-null pointers.
    switch (UpscalePlugin::CheckConfiguration(device, config, context)) {
    case ConfigCheck::NullArgument:
        return Report(VARDENNE_UPSCALE_INVALID_ARGUMENT, "Create argument is null", error,
                      error_size);
    case ConfigCheck::Dimensions:
        return Report(VARDENNE_UPSCALE_INVALID_ARGUMENT, "Invalid upscale dimensions or flags",
                      error, error_size);
    case ConfigCheck::Handles:
        return Report(VARDENNE_UPSCALE_INVALID_ARGUMENT,
                      "Incomplete Vulkan device handles or loaders", error, error_size);
    case ConfigCheck::StorageWriteWithoutFormat:
        return Report(VARDENNE_UPSCALE_UNSUPPORTED,
                      "FSR requires enabled shaderStorageImageWriteWithoutFormat", error,
                      error_size);
    case ConfigCheck::Passed:
        break;
    }
    // The vector and the context allocation in MakeContext can throw, and an exception leaving
    // this noexcept function would end the process. On that path `*context` still holds the null
    // written by CheckConfiguration.
    return UpscalePlugin::Guard(
        [&] { return MakeContext(*device, *config, context, error, error_size); },
        [&] {
            return Report(VARDENNE_UPSCALE_BACKEND_ERROR,
                          "FSR context creation threw an exception", error, error_size);
        });
}

// Makes sure that at most three earlier dispatches of the context can still be executing, by
// the caller's count of finished ones or else by draining the queue; then counts this one.
VardenneUpscaleStatus ClaimFrame(Context& context, const VardenneUpscaleFrame& frame,
                                 char* error, std::size_t error_size) {
    // With 5 frames begun and 1 finished, 4 are outstanding, which is more than 3, so the queue is
    // drained; with 2 finished, 3 remain and nothing waits. The inner minimum caps the caller's
    // count at the frames begun, so the subtraction cannot wrap below zero. The maximum keeps the
    // result of an earlier drain when the caller's count lags behind it.
    const std::uint64_t earlier = context.frames_begun;
    const std::uint64_t finished =
        std::max(context.frames_drained, std::min(frame.gpu_frames_completed, earlier));
    if (earlier - finished > kMaxOutstandingFrames) {
        // The wait covers work already submitted to the queue, so the caller must have submitted
        // its earlier frames before this dispatch. Vulkan also requires that no other thread uses
        // the queue during the wait.
        if (context.queue_wait_idle == nullptr ||
            context.queue_wait_idle(context.queue) != VK_SUCCESS) {
            // A failed wait leaves both counters as they were, so this frame does not count as
            // begun and the next dispatch tries the drain again.
            return Report(VARDENNE_UPSCALE_BACKEND_ERROR,
                          "FSR frame slot recovery failed (queue wait)", error, error_size);
        }
        context.frames_drained = earlier;
    }
    // The frame stays counted even if the layer then fails to record it.
    context.frames_begun = earlier + 1;
    return VARDENNE_UPSCALE_OK;
}

// Claims a frame slot, builds the layer's dispatch record from the caller's frame and has the
// layer record it. The claim must come first, because recording reuses per-frame objects that the
// GPU may still be reading. A failed claim returns before `reset_pending` is touched.
VardenneUpscaleStatus Record(Context& context, const VardenneUpscaleFrame& frame, char* error,
                             std::size_t error_size) {
    if (const VardenneUpscaleStatus status = ClaimFrame(context, frame, error, error_size);
        status != VARDENNE_UPSCALE_OK) {
        return status;
    }
    FfxVkPortableUpscaleDispatchInfo info{};
    info.structSize = sizeof(FfxVkPortableUpscaleDispatchInfo);
    info.commandBuffer = frame.command_buffer;
    info.color = LayerImage(frame.color, FFX_VK_PORTABLE_IMAGE_STATE_SHADER_READ);
    info.depth = LayerImage(frame.depth, FFX_VK_PORTABLE_IMAGE_STATE_SHADER_READ);
    info.motionVectors = LayerImage(frame.motion, FFX_VK_PORTABLE_IMAGE_STATE_SHADER_READ);
    // These three optional images stay absent, with a null handle. Their size fields must still be
    // set, because the layer tests the size of a record before it looks for a handle.
    info.exposure.structSize = sizeof(FfxVkPortableImage);
    info.reactive.structSize = sizeof(FfxVkPortableImage);
    info.transparencyAndComposition.structSize = sizeof(FfxVkPortableImage);
    info.output = LayerImage(frame.output, FFX_VK_PORTABLE_IMAGE_STATE_SHADER_READ_WRITE);
    info.jitterOffset[0] = frame.jitter_x;
    info.jitterOffset[1] = frame.jitter_y;
    info.motionVectorScale[0] = frame.motion_scale_x;
    info.motionVectorScale[1] = frame.motion_scale_y;
    info.renderSize = {frame.render_width, frame.render_height};
    info.upscaleSize = {context.config.output_width, context.config.output_height};
    info.frameTimeDeltaMs = frame.frame_time_ms;
    info.preExposure = frame.pre_exposure;
    info.cameraNear = frame.camera_near;
    info.cameraFar = frame.camera_far;
    info.cameraFovAngleVertical = frame.vertical_fov;
    // The layer refuses a factor of zero or less, so the field cannot be left at its cleared
    // value. One unit of view space counts as one metre.
    info.viewSpaceToMetersFactor = 1.0f;
    info.sharpness = 0.0f;
    info.enableSharpening = 0;
    // The history is discarded for the first frame, after a failed recording, or when the caller
    // asks for it.
    info.reset = context.reset_pending || frame.reset_history == 1 ? 1 : 0;
    // Until the layer has recorded this frame, the history counts as lost.
    context.reset_pending = true;
    const VardenneUpscaleStatus status = FromLayerResult(
        ffxVkPortableUpscaleContextRecordDispatch(context.upscale, &info), error, error_size);
    // Success clears the pending reset. After a failure it stays set, so the next frame that
    // reaches the layer starts without history.
    context.reset_pending = status != VARDENNE_UPSCALE_OK;
    return status;
}

VardenneUpscaleStatus Dispatch(void* handle, const VardenneUpscaleFrame* frame, char* error,
                               std::size_t error_size) noexcept {
    using UpscalePlugin::FrameCheck;
    auto* context = static_cast<Context*>(handle);
    // A null handle is passed on as a null configuration, which CheckFrame reports in the same way
    // as a null frame. A frame refused here changes nothing in the context: neither the counters
    // nor the pending reset.
    switch (UpscalePlugin::CheckFrame(context != nullptr ? &context->config : nullptr, frame)) {
    case FrameCheck::NullArgument:
        return Report(VARDENNE_UPSCALE_INVALID_ARGUMENT, "Dispatch argument is null", error,
                      error_size);
    case FrameCheck::ImagesOrSizes:
        return Report(VARDENNE_UPSCALE_INVALID_ARGUMENT,
                      "Invalid FSR image, dimensions, layout or reset flag", error, error_size);
    case FrameCheck::NotFinite:
        return Report(VARDENNE_UPSCALE_INVALID_ARGUMENT, "FSR temporal input is not finite",
                      error, error_size);
    case FrameCheck::CameraOrTiming:
        return Report(VARDENNE_UPSCALE_INVALID_ARGUMENT,
                      "Invalid FSR camera, motion scale, exposure or frame time", error,
                      error_size);
    case FrameCheck::Passed:
        break;
    }
    return UpscalePlugin::Guard([&] { return Record(*context, *frame, error, error_size); },
                                [&] {
                                    // An exception gives no sign of how far the recording got, so
                                    // the next frame must not build on the history.
                                    context->reset_pending = true;
                                    return Report(VARDENNE_UPSCALE_BACKEND_ERROR,
                                                  "FSR dispatch threw an exception", error,
                                                  error_size);
                                });
}

// No wait for the GPU is made here, so the caller must let its submitted frames finish first. A
// null handle is accepted and ignored.
void Destroy(void* handle) noexcept {
    if (handle == nullptr) {
        return;
    }
    auto* context = static_cast<Context*>(handle);
    // The layer's result is dropped, as this function has no way to report it. The context is
    // deleted afterwards either way, so the handle must not be used again.
    UpscalePlugin::Guard([&] { ffxVkPortableUpscaleContextDestroy(context->upscale); }, [] {});
    delete context;
}

} // namespace

// The one symbol exported here: a host finds it by name and reaches the other entry points through
// the table. C linkage keeps the name unmangled.
extern "C" VARDENNE_UPSCALE_EXPORT VardenneUpscaleStatus
vardenne_fsr_get_api(std::uint32_t abi_version, VardenneUpscaleProviderApi* out) {
    // The entries are positional and must follow the member order of the table type. The strings
    // and functions they point at last as long as the plug-in stays loaded.
    static constexpr VardenneUpscaleProviderApi kTable{
        VARDENNE_UPSCALE_ABI_VERSION, kName,   kVersion, &InstanceExtensions, &DeviceExtensions,
        &Create,                      &Dispatch, &Destroy,
    };
    return UpscalePlugin::FillApi(abi_version, out, kTable);
}
