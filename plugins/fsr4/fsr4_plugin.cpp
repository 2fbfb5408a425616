// The FSR 4 plug-in's entry points. `create` checks the device and configuration, chooses the
// model preset, loads the preset's asset files, builds the Vulkan backend over them and the model
// context over the backend. Every `dispatch` claims one of the backend's three frame slots,
// declares the caller's images and records the model's passes.
//
// The caller's queue is touched only through vkQueueWaitIdle, when a fourth frame would need a
// slot while three are still unretired; the caller holds its submission lock around every call
// (see shim/vardenne_upscale.h), so that wait never overlaps a submission.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "fsr4_plugin.h"
#include "upscale_plugin.h"

namespace Fsr4Plugin {

// Also runs for a context built only part of the way, because MakeContext drops its unfinished
// object on each early return. The model goes first: its destruction calls cbDestroyBackendCtx,
// which needs a live backend. `assets` and `scratch` are members, so their memory is freed only
// after this body has finished with the backend.
Context::~Context() {
    if (model != nullptr) {
        ffxFsr4V07DestroyContext(&model);
    }
    if (backend_created) {
        ffxFsr4VkDestroyContext(backend.backendContext);
    }
}

} // namespace Fsr4Plugin

namespace {

using Fsr4Plugin::Context;
using UpscalePlugin::Report;

constexpr const char* kName = "AMD FSR 4";
constexpr const char* kVersion = "v07 INT8/DOT4 (source)";
// Static storage, because DeviceExtensions hands out the address of this array and the caller
// reads the names after the call has returned.
constexpr const char* kDeviceExtensions[] = {"VK_KHR_compute_shader_derivatives"};

VardenneUpscaleStatus InstanceExtensions(std::uint32_t* count, const char* const** names, char* error,
                                         std::size_t error_size) noexcept {
    return UpscalePlugin::NoInstanceExtensions(count, names, error, error_size);
}

VardenneUpscaleStatus DeviceExtensions(VkInstance instance, VkPhysicalDevice physical_device, std::uint32_t* count,
                                       const char* const** names, char* error, std::size_t error_size) noexcept {
    // The handles are only tested for null; the answer is the same for each device, so no Vulkan
    // call is made here.
    if (instance == VK_NULL_HANDLE || physical_device == VK_NULL_HANDLE || count == nullptr || names == nullptr) {
        return Report(VARDENNE_UPSCALE_INVALID_ARGUMENT, "Vulkan device query handles are null", error, error_size);
    }
    *count = 1;
    *names = kDeviceExtensions;
    return VARDENNE_UPSCALE_OK;
}

// Maps the caller's flag bits one by one onto the model's, as the two sets are separate constants.
// `&` binds tighter than `?:`, so each line tests its bit first. With only the HDR bit set and
// auto exposure on, the result is FFX_FSR4_V07_AUTO_EXPOSURE | FFX_FSR4_V07_HDR.
std::uint32_t ModelFlags(std::uint32_t flags, bool auto_exposure) {
    std::uint32_t model = auto_exposure ? FFX_FSR4_V07_AUTO_EXPOSURE : 0u;
    model |= flags & VARDENNE_UPSCALE_HDR ? FFX_FSR4_V07_HDR : 0u;
    model |= flags & VARDENNE_UPSCALE_MOTION_JITTERED ? FFX_FSR4_V07_MOTION_JITTERED : 0u;
    model |= flags & VARDENNE_UPSCALE_DEPTH_INVERTED ? FFX_FSR4_V07_DEPTH_INVERTED : 0u;
    model |= flags & VARDENNE_UPSCALE_DEPTH_INFINITE ? FFX_FSR4_V07_DEPTH_INFINITE : 0u;
    return model;
}

// Steps 5 to 11 of `create`: the device queries, the assets, the backend and the model.
VardenneUpscaleStatus MakeContext(const VardenneUpscaleDevice& device, const VardenneUpscaleConfig& config,
                                  void** context, char* error, std::size_t error_size) {
    // Looked up through the caller's loader function, so a missing entry point shows up as a null
    // that can be reported.
    const auto get_properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        device.get_instance_proc_addr(device.instance, "vkGetPhysicalDeviceProperties"));
    if (get_properties == nullptr) {
        return Report(VARDENNE_UPSCALE_UNSUPPORTED, "Vulkan physical-device queries unavailable", error, error_size);
    }
    VkPhysicalDeviceProperties properties{};
    get_properties(device.physical_device, &properties);
    if (!UpscalePlugin::MeetsVulkan12(properties.apiVersion)) {
        return Report(VARDENNE_UPSCALE_UNSUPPORTED, "FSR 4 provider requires Vulkan 1.2", error, error_size);
    }
    // The same limits as the model's own, tested before any file is read. 7680x4320 itself passes;
    // a 4320x7680 portrait output does not, since each side has its own limit.
    if (config.output_width > 7680 || config.output_height > 4320) {
        return Report(VARDENNE_UPSCALE_UNSUPPORTED, "Output exceeds the FSR 4 v07 model extent limit", error,
                      error_size);
    }

    // Owns everything built below until the release at the end. Each early return, and an
    // exception too, destroys it, and ~Context undoes just the parts that exist by then.
    auto made = std::make_unique<Context>();
    made->config = config;
    // Only the widths choose the preset: 1920 to 3840 is a ratio of 2.0 and gives performance. The
    // `false` rules out the drs preset. The files loaded below depend on this choice, so it stays
    // fixed for the life of the context.
    made->preset = ffxFsr4SelectModelPreset(config.max_render_width, config.output_width, false);
    made->device = device.device;
    made->queue = device.graphics_queue;
    FfxFsr4V07AssetSet set{};
    if (!ffxFsr4V07BuildAssetSet(made->preset, config.output_width, config.output_height, &set)) {
        return Report(VARDENNE_UPSCALE_UNSUPPORTED, "unsupported preset or output extent", error, error_size);
    }
    std::string message;
    // Has to come before BackendDesc, which describes the backend from the loaded files. On
    // failure `message` carries the reason to the caller.
    if (!Fsr4Plugin::LoadAssets(set, Fsr4Plugin::CurrentAssetPlaces(), made->assets, message)) {
        return Report(VARDENNE_UPSCALE_UNSUPPORTED, message.c_str(), error, error_size);
    }

    // Both `assets` and `scratch` belong to the context rather than to this function, because
    // `scratch` is the memory the backend's context lives in and must last as long as the backend
    // does.
    const FfxFsr4VkBackendDesc backend =
        Fsr4Plugin::BackendDesc(made->assets, device.device, device.physical_device, made->scratch);
    if (ffxFsr4VkCreateContext(&backend, &made->backend) != VK_SUCCESS) {
        return Report(VARDENNE_UPSCALE_BACKEND_ERROR,
                      "FSR 4 v07 Vulkan backend failed to create (missing "
                      "float16/int8/dot-product/compute-derivative support?)",
                      error, error_size);
    }
    // Set only after success, so that ~Context never destroys a backend whose creation failed.
    made->backend_created = true;

    const bool auto_exposure = Fsr4Plugin::AutoExposureOn();
    FfxFsr4V07CreateDesc create{};
    create.header.type = FFX_FSR4_V07_DESC_CREATE;
    create.flags = ModelFlags(config.flags, auto_exposure);
    create.maxRenderSize = {config.max_render_width, config.max_render_height};
    create.maxUpscaleSize = {config.output_width, config.output_height};
    // The model keeps its own copy of the interface struct. `made->backend` stays in use beside
    // it: ClaimSlot and Record reach the frame slots and external images through its
    // backendContext.
    if (ffxFsr4V07CreateContextWith(&made->backend, &made->model, &create.header) != FFX_FSR4_V07_OK ||
        made->model == nullptr) {
        return Report(VARDENNE_UPSCALE_BACKEND_ERROR, "FSR 4 v07 provider context creation failed", error,
                      error_size);
    }
    // ClaimSlot calls this pointer without a test when the slots run out, so a context without it
    // must not be handed out.
    made->queue_wait_idle =
        reinterpret_cast<PFN_vkQueueWaitIdle>(device.get_device_proc_addr(device.device, "vkQueueWaitIdle"));
    if (made->queue_wait_idle == nullptr) {
        return Report(VARDENNE_UPSCALE_UNSUPPORTED, "Vulkan device entry points are incomplete", error, error_size);
    }

    std::printf("Upscaler: FSR 4 v07 (%s model, tier bundle, auto exposure %s) created for %ux%u -> %ux%u\n",
                ffxFsr4ModelPresetName(made->preset), auto_exposure ? "on" : "off", config.max_render_width,
                config.max_render_height, config.output_width, config.output_height);
    std::fflush(stdout);
    *context = made.release();
    return VARDENNE_UPSCALE_OK;
}

// The arguments are dereferenced only once CheckConfiguration has passed them; each other verdict
// becomes a status with its own message.
VardenneUpscaleStatus Create(const VardenneUpscaleDevice* device, const VardenneUpscaleConfig* config, void** context,
                             char* error, std::size_t error_size) noexcept {
    using UpscalePlugin::ConfigCheck;
    switch (UpscalePlugin::CheckConfiguration(device, config, context)) {
    case ConfigCheck::NullArgument:
        return Report(VARDENNE_UPSCALE_INVALID_ARGUMENT, "Create argument is null", error, error_size);
    case ConfigCheck::Dimensions:
        return Report(VARDENNE_UPSCALE_INVALID_ARGUMENT, "Invalid upscale dimensions or flags", error, error_size);
    case ConfigCheck::Handles:
        return Report(VARDENNE_UPSCALE_UNSUPPORTED, "Incomplete Vulkan device handles or loaders", error, error_size);
    case ConfigCheck::StorageWriteWithoutFormat:
        return Report(VARDENNE_UPSCALE_UNSUPPORTED, "FSR 4 requires enabled shaderStorageImageWriteWithoutFormat",
                      error, error_size);
    case ConfigCheck::Passed:
        break;
    }
    // Create is noexcept, so an exception that left it would end the process. Loading files and
    // allocating can throw, and the second lambda supplies the status for that case.
    return UpscalePlugin::Guard([&] { return MakeContext(*device, *config, context, error, error_size); },
                                [&] {
                                    return Report(VARDENNE_UPSCALE_BACKEND_ERROR,
                                                  "FSR 4 context creation threw an exception", error, error_size);
                                });
}

// Claims a frame slot for the next frame: frames the caller reports finished are retired first;
// with no slot free, the queue is drained once and every earlier frame retired.
VardenneUpscaleStatus ClaimSlot(Context& c, const VardenneUpscaleFrame& frame, char* error, std::size_t error_size) {
    FfxFsr4VkContext* backend = c.backend.backendContext;
    // Limits the caller's count to frames this context has begun: with five begun and nine
    // reported finished, the result is 5, so no frame is retired before it exists.
    const std::uint64_t finished = std::min(c.frames_begun, frame.gpu_frames_completed);
    // Retirement only moves forward. A repeated or smaller count from the caller changes nothing.
    if (finished > c.frames_retired) {
        ffxFsr4VkRetireFrame(backend, finished);
        c.frames_retired = finished;
    }
    // Frame numbers start at 1, which leaves 0 to mean that none has begun. The failure paths
    // below take the increment back, so a number that claimed no slot is used again by the next
    // call.
    ++c.frames_begun;
    VkResult result = ffxFsr4VkBeginFrame(backend, c.frames_begun);
    if (result == VK_NOT_READY) {
        if (c.queue_wait_idle(c.queue) != VK_SUCCESS) {
            --c.frames_begun;
            return Report(VARDENNE_UPSCALE_BACKEND_ERROR, "FSR 4 slot recovery failed (queue wait)", error,
                          error_size);
        }
        // `frames_begun` already counts the new frame, so the earlier ones end one below it. With
        // frames 1 to 3 holding the slots, it is 4 here: the idle queue lets frame 3 and those
        // before it be retired, and frame 4 is then begun a second time.
        if (c.frames_begun - 1 > c.frames_retired) {
            ffxFsr4VkRetireFrame(backend, c.frames_begun - 1);
            c.frames_retired = c.frames_begun - 1;
        }
        result = ffxFsr4VkBeginFrame(backend, c.frames_begun);
    }
    // Reached with the first result when that was not VK_NOT_READY, otherwise with the result of
    // the second try. There is no third try, so a slot still missing after the drain is reported.
    if (result != VK_SUCCESS) {
        --c.frames_begun;
        return result == VK_NOT_READY
                   ? Report(VARDENNE_UPSCALE_UNSUPPORTED, "FSR 4 frame slots exhausted even after a queue drain",
                            error, error_size)
                   : Report(VARDENNE_UPSCALE_BACKEND_ERROR, "FSR 4 BeginFrame failed", error, error_size);
    }
    return VARDENNE_UPSCALE_OK;
}

// Describes an image with the same layout, stage and access before and after the frame, so the
// caller can go on from the state it handed the image over in.
FfxFsr4VkExternalImageState Declared(const VardenneUpscaleImage& image, VkImageLayout layout, VkAccessFlags access) {
    FfxFsr4VkExternalImageState state{};
    state.structSize = sizeof(state);
    state.image = image.image;
    state.view = image.view;
    state.layout = state.finalLayout = layout;
    state.stageMask = state.finalStageMask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    state.accessMask = state.finalAccessMask = access;
    return state;
}

FfxFsr4Resource Resource(const VardenneUpscaleImage& image, std::uint32_t format, std::uint32_t state) {
    FfxFsr4Resource record{};
    // The view, not the image, travels as the opaque resource pointer. The model's dispatch
    // refuses the frame when it is null.
    record.resource = reinterpret_cast<void*>(image.view);
    record.type = FFX_FSR4_RESOURCE_TEXTURE_2D;
    record.format = format;
    record.width = image.width;
    record.height = image.height;
    record.depth = 1;
    record.mipCount = 1;
    record.usage = image.usage;
    record.state = state;
    return record;
}

// The order is fixed: the slot is claimed first, then the four images are declared to the backend,
// and only then does the model dispatch register and use them.
VardenneUpscaleStatus Record(Context& c, const VardenneUpscaleFrame& frame, char* error, std::size_t error_size) {
    if (const VardenneUpscaleStatus status = ClaimSlot(c, frame, error, error_size); status != VARDENNE_UPSCALE_OK) {
        return status;
    }
    FfxFsr4VkContext* backend = c.backend.backendContext;
    constexpr VkImageLayout read_layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    for (const VardenneUpscaleImage* input : {&frame.color, &frame.depth, &frame.motion}) {
        const FfxFsr4VkExternalImageState state = Declared(*input, read_layout, VK_ACCESS_SHADER_READ_BIT);
        if (ffxFsr4VkSetExternalImageState(backend, &state) != VK_SUCCESS) {
            return Report(VARDENNE_UPSCALE_BACKEND_ERROR, "FSR 4 rejected an imported input image", error, error_size);
        }
    }
    // GENERAL because the shaders write the output as a storage image, which Vulkan does not allow
    // in the read-only layout of the inputs.
    const FfxFsr4VkExternalImageState output = Declared(frame.output, VK_IMAGE_LAYOUT_GENERAL,
                                                        VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
    if (ffxFsr4VkSetExternalImageState(backend, &output) != VK_SUCCESS) {
        return Report(VARDENNE_UPSCALE_BACKEND_ERROR, "FSR 4 rejected the output image", error, error_size);
    }

    FfxFsr4V07DispatchDesc d{};
    d.header.type = FFX_FSR4_V07_DESC_DISPATCH;
    d.commandList = frame.command_buffer;
    // The formats are fixed here and not taken from the caller's image, so the views must really
    // have them: four half floats for colour and output, one float for depth and two half floats
    // for motion.
    d.color = Resource(frame.color, FFX_FSR4_FORMAT_R16G16B16A16_FLOAT, FFX_FSR4_STATE_COMPUTE_READ);
    d.depth = Resource(frame.depth, FFX_FSR4_FORMAT_R32_FLOAT, FFX_FSR4_STATE_COMPUTE_READ);
    d.motionVectors = Resource(frame.motion, FFX_FSR4_FORMAT_R16G16_FLOAT, FFX_FSR4_STATE_COMPUTE_READ);
    d.output = Resource(frame.output, FFX_FSR4_FORMAT_R16G16B16A16_FLOAT, FFX_FSR4_STATE_SHADER_READ_WRITE);
    d.jitterOffset[0] = frame.jitter_x;
    d.jitterOffset[1] = frame.jitter_y;
    // Passed on as given; the model divides it by the render size when it fills its constants.
    d.motionVectorScale[0] = frame.motion_scale_x;
    d.motionVectorScale[1] = frame.motion_scale_y;
    d.renderSize = {frame.render_width, frame.render_height};
    d.upscaleSize = {c.config.output_width, c.config.output_height};
    // With sharpening on, the model's post pass writes an internal image and the sharpening pass
    // writes the caller's output.
    d.enableSharpening = 1;
    d.sharpness = Fsr4Plugin::RcasSharpness();
    d.autoExposure = Fsr4Plugin::AutoExposureOn() ? 1 : 0;
    d.frameTimeDelta = frame.frame_time_ms;
    d.preExposure = frame.pre_exposure;
    // `||` binds tighter than `?:`, so either reason gives 1. `reset_pending` starts out true,
    // which makes the first frame ignore the history.
    d.reset = c.reset_pending || frame.reset_history == 1 ? 1 : 0;
    d.cameraNear = frame.camera_near;
    d.cameraFar = frame.camera_far;
    d.cameraFovAngleVertical = frame.vertical_fov;
    d.viewSpaceToMetersFactor = 1.0f;
    if (ffxFsr4V07Dispatch(&c.model, &d.header) != FFX_FSR4_V07_OK) {
        // A failed frame leaves a gap in the history, so the next one that runs starts afresh. The
        // flag is cleared only after a successful dispatch.
        c.reset_pending = true;
        return Report(VARDENNE_UPSCALE_BACKEND_ERROR, "FSR 4 dispatch failed", error, error_size);
    }
    c.reset_pending = false;
    return VARDENNE_UPSCALE_OK;
}

VardenneUpscaleStatus Dispatch(void* handle, const VardenneUpscaleFrame* frame, char* error,
                               std::size_t error_size) noexcept {
    using UpscalePlugin::FrameCheck;
    auto* context = static_cast<Context*>(handle);
    // A null handle is turned into a null configuration, so CheckFrame is the one place that
    // judges null arguments.
    switch (UpscalePlugin::CheckFrame(context != nullptr ? &context->config : nullptr, frame)) {
    case FrameCheck::NullArgument:
        return Report(VARDENNE_UPSCALE_INVALID_ARGUMENT, "Dispatch argument is null", error, error_size);
    case FrameCheck::ImagesOrSizes:
        return Report(VARDENNE_UPSCALE_INVALID_ARGUMENT, "Invalid FSR 4 image, dimensions, layout or reset flag",
                      error, error_size);
    case FrameCheck::NotFinite:
        return Report(VARDENNE_UPSCALE_INVALID_ARGUMENT, "FSR 4 temporal input is not finite", error, error_size);
    case FrameCheck::CameraOrTiming:
        return Report(VARDENNE_UPSCALE_INVALID_ARGUMENT, "FSR 4 camera, motion scale, exposure or frame time is invalid",
                      error, error_size);
    case FrameCheck::Passed:
        break;
    }
    return UpscalePlugin::Guard([&] { return Record(*context, *frame, error, error_size); },
                                [&] {
                                    // After a throw it is unknown how far the frame got, so the
                                    // history is dropped as after a failed dispatch.
                                    context->reset_pending = true;
                                    return Report(VARDENNE_UPSCALE_BACKEND_ERROR, "FSR 4 dispatch threw an exception",
                                                  error, error_size);
                                });
}

void Destroy(void* handle) noexcept {
    // Deleting a null handle does nothing. The empty second lambda swallows an exception, as there
    // is no status to return.
    UpscalePlugin::Guard([&] { delete static_cast<Context*>(handle); }, [] {});
}

} // namespace

extern "C" VARDENNE_UPSCALE_EXPORT VardenneUpscaleStatus vardenne_fsr_get_api(std::uint32_t abi_version,
                                                                              VardenneUpscaleProviderApi* out) {
    // The initialisers are matched to the struct's fields by position, so their order must follow
    // its declaration. The functions sit in an unnamed namespace and are reached from outside
    // through this table.
    static constexpr VardenneUpscaleProviderApi kTable{
        VARDENNE_UPSCALE_ABI_VERSION, kName, kVersion, &InstanceExtensions, &DeviceExtensions, &Create, &Dispatch,
        &Destroy,
    };
    return UpscalePlugin::FillApi(abi_version, out, kTable);
}
