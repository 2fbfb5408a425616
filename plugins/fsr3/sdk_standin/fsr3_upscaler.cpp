// The stand-in SDK's upscaler: two compute passes (shaders/fsr3_reconstruct.comp and
// shaders/fsr3_upscale.comp) recorded through the backend interface, and the upscaler's own
// history, two images used in turn.
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>

#include "ffx_sdk.h"
#include "fsr3_reconstruct_spv.h"
#include "fsr3_upscale_spv.h"

namespace {

// Create stores this tag in the context and Destroy clears it; UpscalerOf compares against it to
// tell a live context from a zeroed or destroyed one.
constexpr std::uint32_t kContextMagic = 0x33525346;  // "FSR3"

// The push constants of both passes (shaders/fsr3_params.glsl).
struct PassParams {
    std::int32_t renderSize[2];
    std::int32_t upscaleSize[2];
    float jitter[2];
    float motionScale[2];
    // One over the size in pixels that motion vectors are measured in, set per dispatch from
    // either the render or the upscale size.
    float motionToUv[2];
    std::uint32_t flags;
    std::uint32_t reset;
};
// Five pairs of 4-byte values and two single words make 5 * 8 + 2 * 4 = 48 bytes with no padding.
// The struct is copied byte for byte into each job's push constants, so a new field changes this
// size, both pipeline descriptions and the shader side together.
static_assert(sizeof(PassParams) == 48 && sizeof(PassParams) <= FFX_MAX_PUSH_CONSTANT_BYTES);
constexpr std::uint32_t kParamDepthInverted = 1;

// The real content of the opaque FfxFsr3UpscalerContext. It is built in place in the caller's
// storage, so the caller owns the memory, and it counts as live while magic holds kContextMagic.
struct Upscaler {
    std::uint32_t magic;
    bool backendCreated;  // the backend context exists and must be destroyed
    bool historyValid;    // a dispatch has written the history
    std::uint32_t effectContextId;
    std::uint32_t reconstructPipeline;
    std::uint32_t upscalePipeline;
    std::uint32_t history[2];  // backend resources; the frame's parity picks the one written
    // Counts dispatches that succeeded. A failed one leaves it alone, so the next attempt writes
    // the same history image again.
    std::uint64_t frameCount;
    // A copy of the caller's description, backend interface included. Later backend calls get a
    // pointer into this copy, while what its own pointers refer to, such as the scratch buffer,
    // stays the caller's.
    FfxFsr3UpscalerContextDescription description;
};
// Create uses placement new on context->data, so the public type has to be large enough and
// aligned strictly enough for this one. Growing Upscaler past that fails here and not at run time.
static_assert(sizeof(Upscaler) <= sizeof(FfxFsr3UpscalerContext));
static_assert(alignof(Upscaler) <= alignof(FfxFsr3UpscalerContext));

// Gives null for a context whose magic is not set, which covers one that failed the checks in
// Create and one already destroyed. It reads through the pointer at once, so callers test context
// for null first.
Upscaler* UpscalerOf(FfxFsr3UpscalerContext* context) {
    auto* upscaler = reinterpret_cast<Upscaler*>(context->data);
    return upscaler->magic == kContextMagic ? upscaler : nullptr;
}

const wchar_t* const kDilatedDepthName = L"FSR3 dilated depth";
const wchar_t* const kDilatedMotionName = L"FSR3 dilated motion vectors";
const wchar_t* const kPreviousDepthName = L"FSR3 reconstructed previous nearest depth";

// Describes a single-mip 2D image that shaders can write and that starts in the unordered access
// state. It serves the three images the caller supplies and also the upscaler's private history.
FfxCreateResourceDescription SharedDescription(FfxSurfaceFormat format, FfxDimensions2D size, const wchar_t* name) {
    FfxCreateResourceDescription d;
    d.resourceDescription.type = FFX_RESOURCE_TYPE_TEXTURE2D;
    d.resourceDescription.format = format;
    d.resourceDescription.width = size.width;
    d.resourceDescription.height = size.height;
    d.resourceDescription.depth = 1;
    d.resourceDescription.mipCount = 1;
    d.resourceDescription.usage = FFX_RESOURCE_USAGE_UAV;
    d.initialState = FFX_RESOURCE_STATE_UNORDERED_ACCESS;
    d.name = name;
    return d;
}

// Messages go out when the context was created with debug checking and a callback. Without them
// the caller still gets the error code, which each call site returns by itself.
void Report(const Upscaler& u, FfxMsgType type, const wchar_t* message) {
    if ((u.description.flags & FFX_FSR3UPSCALER_ENABLE_DEBUG_CHECKING) && u.description.fpMessage) {
        u.description.fpMessage(type, message);
    }
}

bool Present(const FfxResource& r) {
    return r.resource != nullptr;
}

// Rejects an empty size as well as one above the limit. The zero test matters later, since
// Dispatch divides by these sizes.
bool Fits(FfxDimensions2D size, FfxDimensions2D limit) {
    return size.width != 0 && size.height != 0 && size.width <= limit.width && size.height <= limit.height;
}

// An image may be larger than the area used this frame, which lets the caller keep images at
// maximum size while the render size changes.
bool Covers(const FfxResource& r, FfxDimensions2D size) {
    return r.description.width >= size.width && r.description.height >= size.height;
}

// Thread groups needed for 8-pixel tiles, rounded up so that a partial tile at the edge is still
// processed: 8 gives 1, 9 gives 2 and 1080 gives 135.
std::uint32_t Groups(std::uint32_t size) {
    return (size + 7) / 8;
}

} // namespace

FfxErrorCode ffxFsr3UpscalerContextCreate(FfxFsr3UpscalerContext* context,
                                          const FfxFsr3UpscalerContextDescription* description) {
    if (!context || !description) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Clearing comes before the remaining checks, so a refused create leaves magic at zero and
    // Destroy then answers FFX_ERROR_INVALID_POINTER without calling the backend.
    std::memset(context, 0, sizeof(*context));
    const FfxInterface& backend = description->backendInterface;
    // Checked once here because later code calls these entries without testing them again.
    if (!backend.fpCreateBackendContext || !backend.fpDestroyBackendContext || !backend.fpCreatePipeline ||
        !backend.fpCreateResource || !backend.fpRegisterResource || !backend.fpScheduleGpuJob ||
        !backend.fpExecuteGpuJobs || !backend.fpGetGpuMemoryUsage || !backend.scratchBuffer) {
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    const FfxDimensions2D render = description->maxRenderSize;
    const FfxDimensions2D upscale = description->maxUpscaleSize;
    if (!render.width || !render.height || !upscale.width || !upscale.height) {
        return FFX_ERROR_INVALID_SIZE;
    }
    // Each axis may stay the same or grow. Equal sizes pass, a smaller output does not.
    if (render.width > upscale.width || render.height > upscale.height) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    auto* u = new (context->data) Upscaler{};
    // Set before the first backend call, so Destroy recognises the context even when a later step
    // fails.
    u->magic = kContextMagic;
    u->description = *description;
    FfxInterface* iface = &u->description.backendInterface;

    // On this failure backendCreated is still false: Destroy then just clears magic, and Dispatch
    // refuses the context.
    if (const FfxErrorCode error = iface->fpCreateBackendContext(iface, &u->effectContextId); error != FFX_OK) {
        return error;
    }
    // From here on a failure leaves the backend context to ffxFsr3UpscalerContextDestroy.
    u->backendCreated = true;

    // The order of kinds has to match the resource lists built in Dispatch: here depth and motion
    // are sampled, then the two dilated images and the previous depth are written as storage. The
    // upscale list below samples color and takes its other four as storage.
    static constexpr FfxBindingKind kReconstructBindings[] = {FFX_BINDING_SAMPLED_IMAGE, FFX_BINDING_SAMPLED_IMAGE,
                                                              FFX_BINDING_STORAGE_IMAGE, FFX_BINDING_STORAGE_IMAGE,
                                                              FFX_BINDING_STORAGE_IMAGE};
    static constexpr FfxBindingKind kUpscaleBindings[] = {FFX_BINDING_SAMPLED_IMAGE, FFX_BINDING_STORAGE_IMAGE,
                                                          FFX_BINDING_STORAGE_IMAGE, FFX_BINDING_STORAGE_IMAGE,
                                                          FFX_BINDING_STORAGE_IMAGE};
    const FfxPipelineDescription pipelines[] = {
        {fsr3_reconstruct_spv, std::size(fsr3_reconstruct_spv), kReconstructBindings,
         static_cast<std::uint32_t>(std::size(kReconstructBindings)), sizeof(PassParams)},
        {fsr3_upscale_spv, std::size(fsr3_upscale_spv), kUpscaleBindings,
         static_cast<std::uint32_t>(std::size(kUpscaleBindings)), sizeof(PassParams)},
    };
    // Runs parallel to pipelines[], so entry i receives the id of description i.
    std::uint32_t* const pipeline_ids[] = {&u->reconstructPipeline, &u->upscalePipeline};
    for (int i = 0; i < 2; ++i) {
        if (const FfxErrorCode error = iface->fpCreatePipeline(iface, u->effectContextId, &pipelines[i], pipeline_ids[i]);
            error != FFX_OK) {
            return error;
        }
    }
    // Sized for the largest output, so the upscale size can change between dispatches without new
    // history images.
    const FfxCreateResourceDescription history =
        SharedDescription(FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, upscale, L"FSR3 history");
    for (std::uint32_t& id : u->history) {
        if (const FfxErrorCode error = iface->fpCreateResource(iface, u->effectContextId, &history.resourceDescription,
                                                               history.initialState, &id);
            error != FFX_OK) {
            return error;
        }
    }
    return FFX_OK;
}

// Tells the caller how to create the three images it must pass back in each dispatch. They use the
// maximum render size, so they satisfy the Covers checks at any permitted render size.
FfxErrorCode ffxFsr3UpscalerGetSharedResourceDescriptions(FfxFsr3UpscalerContext* context,
                                                          FfxFsr3UpscalerSharedResourceDescriptions* out) {
    Upscaler* u = context ? UpscalerOf(context) : nullptr;
    if (!u || !out) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const FfxDimensions2D render = u->description.maxRenderSize;
    out->reconstructedPrevNearestDepth = SharedDescription(FFX_SURFACE_FORMAT_R32_UINT, render, kPreviousDepthName);
    out->dilatedDepth = SharedDescription(FFX_SURFACE_FORMAT_R32_FLOAT, render, kDilatedDepthName);
    out->dilatedMotionVectors = SharedDescription(FFX_SURFACE_FORMAT_R16G16_FLOAT, render, kDilatedMotionName);
    return FFX_OK;
}

// Validates everything before touching the backend, then registers the resources, schedules a
// clear and two compute passes, and records them into the caller's command list. History state
// advances after all of that has succeeded.
FfxErrorCode ffxFsr3UpscalerContextDispatch(FfxFsr3UpscalerContext* context,
                                            const FfxFsr3UpscalerDispatchDescription* d) {
    Upscaler* u = context ? UpscalerOf(context) : nullptr;
    if (!u || !d || !d->commandList || !u->backendCreated) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // The order is shared with the enum below, which indexes the registered ids. Add or move an
    // entry in both places.
    const FfxResource* const inputs[] = {&d->color, &d->depth, &d->motionVectors, &d->dilatedDepth,
                                         &d->dilatedMotionVectors, &d->reconstructedPrevNearestDepth, &d->output};
    for (const FfxResource* r : inputs) {
        if (!Present(*r)) {
            Report(*u, FFX_MESSAGE_TYPE_ERROR, L"a required resource is absent");
            return FFX_ERROR_INVALID_POINTER;
        }
        if (r->description.format == FFX_SURFACE_FORMAT_UNKNOWN) {
            Report(*u, FFX_MESSAGE_TYPE_ERROR, L"a resource has a format the upscaler cannot read or write");
            return FFX_ERROR_INVALID_ENUM;
        }
    }
    // The per-frame sizes are held to the limits given at creation, and the rule that output is no
    // smaller than render is checked again for this frame's pair.
    if (!Fits(d->renderSize, u->description.maxRenderSize) || !Fits(d->upscaleSize, u->description.maxUpscaleSize) ||
        d->renderSize.width > d->upscaleSize.width || d->renderSize.height > d->upscaleSize.height) {
        Report(*u, FFX_MESSAGE_TYPE_ERROR, L"render or upscale size out of range");
        return FFX_ERROR_OUT_OF_RANGE;
    }
    if (!Covers(d->color, d->renderSize) || !Covers(d->depth, d->renderSize) ||
        !Covers(d->motionVectors, d->renderSize) || !Covers(d->dilatedDepth, d->renderSize) ||
        !Covers(d->dilatedMotionVectors, d->renderSize) || !Covers(d->reconstructedPrevNearestDepth, d->renderSize) ||
        !Covers(d->output, d->upscaleSize)) {
        Report(*u, FFX_MESSAGE_TYPE_ERROR, L"a resource is smaller than its size this frame");
        return FFX_ERROR_INVALID_SIZE;
    }
    // A NaN or infinity would go unchanged into the push constants of both passes.
    if (!std::isfinite(d->jitterOffset.x) || !std::isfinite(d->jitterOffset.y) ||
        !std::isfinite(d->motionVectorScale.x) || !std::isfinite(d->motionVectorScale.y)) {
        Report(*u, FFX_MESSAGE_TYPE_ERROR, L"jitter or motion vector scale is not finite");
        return FFX_ERROR_INVALID_ARGUMENT;
    }

    FfxInterface* iface = &u->description.backendInterface;
    const std::uint32_t id = u->effectContextId;
    enum { kColor, kDepth, kMotion, kDilatedDepth, kDilatedMotion, kPreviousDepth, kOutput, kCount };
    std::uint32_t index[kCount];
    FfxErrorCode error = FFX_OK;
    // Stops at the first failure. The error carries on to the scheduling loop, which then
    // schedules nothing.
    for (int i = 0; i < kCount && error == FFX_OK; ++i) {
        error = iface->fpRegisterResource(iface, id, inputs[i], &index[i]);
    }

    // The first successful dispatch has no earlier output to blend, so it resets whether or not
    // the caller asks. If that dispatch fails, the next one resets too.
    const bool reset = d->reset || !u->historyValid;
    // Even frames write history[0] and read history[1], odd frames do the reverse. Frame 1 thus
    // reads what frame 0 wrote.
    const std::uint32_t written = static_cast<std::uint32_t>(u->frameCount & 1);
    PassParams params{};
    params.renderSize[0] = static_cast<std::int32_t>(d->renderSize.width);
    params.renderSize[1] = static_cast<std::int32_t>(d->renderSize.height);
    params.upscaleSize[0] = static_cast<std::int32_t>(d->upscaleSize.width);
    params.upscaleSize[1] = static_cast<std::int32_t>(d->upscaleSize.height);
    params.jitter[0] = d->jitterOffset.x;
    params.jitter[1] = d->jitterOffset.y;
    params.motionScale[0] = d->motionVectorScale.x;
    params.motionScale[1] = d->motionVectorScale.y;
    const bool display_motion = (u->description.flags & FFX_FSR3UPSCALER_ENABLE_DISPLAY_RESOLUTION_MOTION_VECTORS) != 0;
    // Vectors stored at display resolution are normalised by the upscale size, others by the
    // render size. With a 960-wide render and a 1920-wide output the x factor is 1/1920 or 1/960.
    const FfxDimensions2D motion_size = display_motion ? d->upscaleSize : d->renderSize;
    params.motionToUv[0] = 1.0f / static_cast<float>(motion_size.width);
    params.motionToUv[1] = 1.0f / static_cast<float>(motion_size.height);
    params.flags = (u->description.flags & FFX_FSR3UPSCALER_ENABLE_DEPTH_INVERTED) ? kParamDepthInverted : 0;
    params.reset = reset ? 1 : 0;

    FfxGpuJobDescription clear;
    clear.type = FFX_GPU_JOB_CLEAR_FLOAT;
    clear.resources[0] = index[kPreviousDepth];
    clear.resourceCount = 1;
    // The words hold raw bits, and the previous-depth image is described as R32_UINT, so each
    // texel starts at the largest unsigned value.
    for (std::uint32_t& word : clear.clearValue) {
        word = 0xFFFFFFFFu;
    }

    FfxGpuJobDescription reconstruct;
    reconstruct.pipeline = u->reconstructPipeline;
    // Listed in the order of kReconstructBindings.
    const std::uint32_t reconstruct_resources[] = {index[kDepth], index[kMotion], index[kDilatedDepth],
                                                   index[kDilatedMotion], index[kPreviousDepth]};
    std::memcpy(reconstruct.resources, reconstruct_resources, sizeof(reconstruct_resources));
    reconstruct.resourceCount = static_cast<std::uint32_t>(std::size(reconstruct_resources));
    reconstruct.groups[0] = Groups(d->renderSize.width);
    reconstruct.groups[1] = Groups(d->renderSize.height);
    std::memcpy(reconstruct.pushConstants, &params, sizeof(params));

    FfxGpuJobDescription upscale;
    upscale.pipeline = u->upscalePipeline;
    // Follows kUpscaleBindings. The history entry with the other parity is the input and the
    // current one the new output, so a pass does not overwrite what it reads.
    const std::uint32_t upscale_resources[] = {index[kColor], index[kDilatedMotion], u->history[written ^ 1],
                                               index[kOutput], u->history[written]};
    std::memcpy(upscale.resources, upscale_resources, sizeof(upscale_resources));
    upscale.resourceCount = static_cast<std::uint32_t>(std::size(upscale_resources));
    upscale.groups[0] = Groups(d->upscaleSize.width);
    upscale.groups[1] = Groups(d->upscaleSize.height);
    std::memcpy(upscale.pushConstants, &params, sizeof(params));

    // The order counts: the clear must precede reconstruct, which binds the same previous-depth
    // image, and upscale takes the dilated motion that reconstruct is given as storage.
    for (const FfxGpuJobDescription* job : {&clear, &reconstruct, &upscale}) {
        if (error == FFX_OK) {
            error = iface->fpScheduleGpuJob(iface, id, job);
        }
    }
    if (error != FFX_OK) {
        // Runs the backend's execute step with a null command list, so the caller's list is not
        // handed over for a frame that was only partly scheduled. The first error is the one
        // returned.
        iface->fpExecuteGpuJobs(iface, id, nullptr);
        return error;
    }
    if (error = iface->fpExecuteGpuJobs(iface, id, d->commandList); error != FFX_OK) {
        return error;
    }
    // Reached after the jobs were recorded. Setting this earlier would let a failed first frame
    // pass off unwritten history as valid.
    u->historyValid = true;
    ++u->frameCount;
    return FFX_OK;
}

// Makes one release call, on the backend context; pipelines and history images get none of their
// own. It also serves a context whose creation failed part way.
FfxErrorCode ffxFsr3UpscalerContextDestroy(FfxFsr3UpscalerContext* context) {
    Upscaler* u = context ? UpscalerOf(context) : nullptr;
    if (!u) {
        return FFX_ERROR_INVALID_POINTER;
    }
    FfxErrorCode error = FFX_OK;
    if (u->backendCreated) {
        FfxInterface* iface = &u->description.backendInterface;
        error = iface->fpDestroyBackendContext(iface, u->effectContextId);
        u->backendCreated = false;
    }
    // Cleared even if the backend reported an error, so a second Destroy returns
    // FFX_ERROR_INVALID_POINTER and does not release twice.
    u->magic = 0;
    return error;
}

// Needs a live backend context, since the figure comes from the backend for this effect's id. The
// output is left untouched when the arguments are refused.
FfxErrorCode ffxFsr3UpscalerContextGetGpuMemoryUsage(FfxFsr3UpscalerContext* context, FfxEffectMemoryUsage* usage) {
    Upscaler* u = context ? UpscalerOf(context) : nullptr;
    if (!u || !usage || !u->backendCreated) {
        return FFX_ERROR_INVALID_POINTER;
    }
    FfxInterface* iface = &u->description.backendInterface;
    *usage = FfxEffectMemoryUsage{};
    return iface->fpGetGpuMemoryUsage(iface, u->effectContextId, &usage->totalUsageInBytes);
}
