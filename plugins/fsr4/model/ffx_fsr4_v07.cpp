/*
 * Turns one upscaling request into a list of GPU jobs and has a backend record them, working only
 * through that backend's callback table. Creating a context copies the table, makes the internal
 * textures and buffers and queues their first clears. A dispatch then registers the caller's four
 * images, schedules exposure, pre, twelve model passes, post and sharpening in that order,
 * executes them and unregisters the images. Frames are linked by history textures, two of which
 * swap roles after each success, and by the previous exposure settings. The helpers at the end are
 * plain calculations: group counts, buffer sizes, presets and asset names.
 */
#include "ffx_fsr4_v07.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace {

// The largest output covered by the asset tiers and scratch sizes below; a change here needs a
// matching entry in both.
constexpr std::uint32_t kMaxWidth = 7680;
constexpr std::uint32_t kMaxHeight = 4320;

// Pipelines are named by shader slot + 1.
constexpr FfxFsr4Pipeline kPrePipeline = FFX_FSR4_SHADER_PRE + 1;
constexpr FfxFsr4Pipeline kPostPipeline = FFX_FSR4_SHADER_POST + 1;
constexpr FfxFsr4Pipeline kSharpenPipeline = FFX_FSR4_SHADER_SHARPEN + 1;
constexpr FfxFsr4Pipeline kExposurePipeline = FFX_FSR4_SHADER_EXPOSURE + 1;

// Storage images of the full-layout shaders begin at binding 21: written texture i is bound at
// 21 + i.
constexpr std::uint32_t kFirstStorageBinding = 21;

// Borrowed, not owned. ffxFsr4V07CreateContextWith sets it just for the length of one creation and
// then puts it back to null, so no pointer to a caller's struct is left behind.
const FfxFsr4Interface* g_fsr4_backend_interface = nullptr;
// Held around every installation of the interface and the creation that reads it.
std::mutex g_backend_interface_mutex;

// Returns the first match in the chain, or null. Callers cast the result to the full description,
// which works only because each description has the header as its first member.
const FfxFsr4V07Header* FindDesc(const FfxFsr4V07Header* chain, std::uint64_t type) {
    for (; chain != nullptr; chain = chain->next) {
        if (chain->type == type) {
            return chain;
        }
    }
    return nullptr;
}

// Rounds up without adding to `value` first, so a value near the 32-bit limit cannot wrap. 1080 /
// 16 is 67 with 8 left over, which gives 68.
std::uint32_t DivideUp(std::uint32_t value, std::uint32_t divisor) {
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

bool WithinModelExtent(std::uint32_t width, std::uint32_t height) {
    return width >= 1 && width <= kMaxWidth && height >= 1 && height <= kMaxHeight;
}

// A NaN fails the comparison, so it becomes 1 just as zero and negative values do.
float PositiveOrOne(float value) {
    return value > 0.0f ? value : 1.0f;
}

// Marks each binding as empty before the caller fills some of them, so that a gap between two used
// bindings is recognisable. The counts start at zero from the value initialisation. `groups` must
// point at three values.
FfxFsr4GpuJob ComputeJob(FfxFsr4Pipeline pipeline, const std::uint32_t groups[3]) {
    FfxFsr4GpuJob job{};
    job.kind = FFX_FSR4_JOB_COMPUTE;
    FfxFsr4ComputeJob& compute = job.compute;
    compute.pipeline = pipeline;
    std::copy_n(groups, 3, compute.dimensions);
    std::fill(std::begin(compute.readTextures), std::end(compute.readTextures), FFX_FSR4_NO_RESOURCE);
    std::fill(std::begin(compute.writtenTextures), std::end(compute.writtenTextures), FFX_FSR4_NO_RESOURCE);
    std::fill(std::begin(compute.readBuffers), std::end(compute.readBuffers), FFX_FSR4_NO_RESOURCE);
    std::fill(std::begin(compute.writtenBuffers), std::end(compute.writtenBuffers), FFX_FSR4_NO_RESOURCE);
    return job;
}

// The array index is the binding number, and the count is one past the highest binding used. The
// pre pass reads 0 to 4 and 6, so its count is 7 and slot 5 stays empty.
void Read(FfxFsr4ComputeJob& job, std::uint32_t binding, FfxFsr4ResourceHandle resource) {
    job.readTextures[binding] = resource;
    job.readTextureCount = std::max(job.readTextureCount, binding + 1);
}

// `binding` must be at least 21, as the subtraction is unsigned. Binding 24 lands in slot 3 and
// raises the count to 4, with any slots skipped below it left empty.
void Write(FfxFsr4ComputeJob& job, std::uint32_t binding, FfxFsr4ResourceHandle resource) {
    const std::uint32_t index = binding - kFirstStorageBinding;
    job.writtenTextures[index] = resource;
    job.writtenTextureCount = std::max(job.writtenTextureCount, index + 1);
}

// The first constant block is bound at 43, the second at 34.
void Constants(FfxFsr4ComputeJob& job, const FfxFsr4ConstantBuffer& block) {
    job.constantBuffers[job.constantBufferCount++] = block;
}

// Formats one asset name; false when it needs the whole buffer or more.
template <typename... Args>
bool FormatName(char (&target)[FFX_FSR4_V07_ASSET_NAME_SIZE], const char* format, Args... args) {
    const int written = std::snprintf(target, sizeof(target), format, args...);
    return written > 0 && static_cast<std::size_t>(written) < sizeof(target);
}

// Gives the same value to each colour channel, whatever number of channels the target has.
FfxFsr4GpuJob ClearJob(FfxFsr4ResourceHandle target, float value) {
    FfxFsr4GpuJob job{};
    job.kind = FFX_FSR4_JOB_CLEAR;
    job.clear.target = target;
    std::fill(std::begin(job.clear.color), std::end(job.clear.color), value);
    return job;
}

// Stops at the first failure without undoing anything; the caller then destroys the effect context
// under which the resources were made.
FfxFsr4ErrorCode CreateResources(FfxFsr4V07Context& c) {
    FfxFsr4Interface* backend = &c.backend;
    std::size_t initializer_size = 0;
    const void* initializers = ffxFsr4VkGetModelInitializer(backend->backendContext, &initializer_size);
    // A size of 0 means that the extent lies outside the supported tiers.
    const std::uint64_t scratch_size = ffxFsr4GetDot4ScratchSize(c.maxUpscaleSize.width, c.maxUpscaleSize.height);
    if (initializers == nullptr || initializer_size == 0 || scratch_size == 0) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    const std::uint32_t w = c.maxUpscaleSize.width;
    const std::uint32_t h = c.maxUpscaleSize.height;
    struct Made {
        FfxFsr4V07ResourceIndex index;
        FfxFsr4CreateResourceDesc desc;
    };
    const auto texture = [](std::uint32_t format, std::uint32_t width, std::uint32_t height) {
        FfxFsr4CreateResourceDesc desc{};
        desc.type = FFX_FSR4_RESOURCE_TEXTURE_2D;
        desc.format = format;
        desc.width = width;
        desc.height = height;
        return desc;
    };
    FfxFsr4CreateResourceDesc scratch{};
    scratch.type = FFX_FSR4_RESOURCE_BUFFER;
    scratch.size = scratch_size;
    FfxFsr4CreateResourceDesc model{};
    model.type = FFX_FSR4_RESOURCE_BUFFER;
    model.size = initializer_size;
    model.initialData = initializers;
    // Sized for the largest output, so a dispatch with a smaller one needs no new resources. The
    // luminance texture is a sixteenth of that on each side, rounded up: 1920x1080 gives 120x68.
    const Made made[] = {
        {FFX_FSR4_V07_DOT4_SCRATCH, scratch},
        {FFX_FSR4_V07_MODEL_INITIALIZERS, model},
        {FFX_FSR4_V07_HISTORY_COLOR, texture(FFX_FSR4_FORMAT_R16G16B16A16_FLOAT, w, h)},
        {FFX_FSR4_V07_HISTORY_FEATURES_0, texture(FFX_FSR4_FORMAT_R8G8B8A8_UNORM, w, h)},
        {FFX_FSR4_V07_HISTORY_FEATURES_1, texture(FFX_FSR4_FORMAT_R8G8B8A8_UNORM, w, h)},
        {FFX_FSR4_V07_PRE_PASS_OUTPUT, texture(FFX_FSR4_FORMAT_R16G16B16A16_FLOAT, w, h)},
        {FFX_FSR4_V07_UPSCALED_COLOR, texture(FFX_FSR4_FORMAT_R16G16B16A16_FLOAT, w, h)},
        {FFX_FSR4_V07_EXPOSURE_TEXTURE, texture(FFX_FSR4_FORMAT_R32_FLOAT, 2, 1)},
        {FFX_FSR4_V07_SPD_COUNTER, texture(FFX_FSR4_FORMAT_R32_UINT, 1, 1)},
        {FFX_FSR4_V07_LUMINANCE_MIP, texture(FFX_FSR4_FORMAT_R32_FLOAT, DivideUp(w, 16), DivideUp(h, 16))},
    };
    for (const Made& m : made) {
        // Handles are stored by resource index, so the order of the table above does not matter.
        const FfxFsr4ErrorCode result =
            backend->cbCreateRes(backend, &m.desc, c.effectContextId, &c.resources[m.index]);
        if (result != FFX_FSR4_OK) {
            return result;
        }
    }
    // The clears run with the first dispatch's work.
    const std::pair<FfxFsr4V07ResourceIndex, float> clears[] = {
        {FFX_FSR4_V07_HISTORY_COLOR, 0.0f},     {FFX_FSR4_V07_HISTORY_FEATURES_0, 0.0f},
        {FFX_FSR4_V07_HISTORY_FEATURES_1, 0.0f}, {FFX_FSR4_V07_PRE_PASS_OUTPUT, 0.0f},
        {FFX_FSR4_V07_UPSCALED_COLOR, 0.0f},    {FFX_FSR4_V07_SPD_COUNTER, 0.0f},
        {FFX_FSR4_V07_EXPOSURE_TEXTURE, 1.0f},
    };
    // Exposure starts at 1 and not 0, because the passes read that texture even when auto exposure
    // never writes it. The other clears keep the first frame from reading undefined history.
    for (const auto& [index, value] : clears) {
        const FfxFsr4GpuJob job = ClearJob(c.resources[index], value);
        if (const FfxFsr4ErrorCode result = backend->cbScheduleJob(backend, &job); result != FFX_FSR4_OK) {
            return result;
        }
    }
    c.historyIndex = 0;
    c.previousPreExposure = 1.0f;
    c.previousAutoExposure = 0;
    // Set last: a dispatch refuses to run until the resources exist and their clears are queued.
    c.resourcesReady = 1;
    return FFX_FSR4_OK;
}

// Gathers the per-frame values for the pre and post passes. The divisions rely on the checks in
// ffxFsr4V07Dispatch, which refuses a zero render size and an extent for which no schedule can be
// built.
FfxFsr4V07MainConstants MainConstants(const FfxFsr4V07Context& c, const FfxFsr4V07DispatchDesc& d,
                                      FfxFsr4V07Size upscale, const FfxFsr4Dot4Schedule& schedule) {
    const float uw = static_cast<float>(upscale.width);
    const float uh = static_cast<float>(upscale.height);
    const float rw = static_cast<float>(d.renderSize.width);
    const float rh = static_cast<float>(d.renderSize.height);
    FfxFsr4V07MainConstants k{};
    k.invUpscaleSize[0] = 1.0f / uw;
    k.invUpscaleSize[1] = 1.0f / uh;
    k.upscaleOverRender[0] = uw / rw;
    k.upscaleOverRender[1] = uh / rh;
    k.renderOverUpscale[0] = rw / uw;
    k.renderOverUpscale[1] = rh / uh;
    k.jitterOffset[0] = d.jitterOffset[0];
    k.jitterOffset[1] = d.jitterOffset[1];
    // Turns vectors measured in render pixels into fractions of the frame. A scale of 1 at a
    // render width of 1920 becomes 1/1920, so a vector of 192 pixels counts as 0.1.
    k.motionVectorScale[0] = d.motionVectorScale[0] / rw;
    k.motionVectorScale[1] = d.motionVectorScale[1] / rh;
    k.maxUpscaleSize[0] = static_cast<float>(c.maxUpscaleSize.width);
    k.maxUpscaleSize[1] = static_cast<float>(c.maxUpscaleSize.height);
    k.maxRenderSize[0] = static_cast<float>(c.maxRenderSize.width);
    k.maxRenderSize[1] = static_cast<float>(c.maxRenderSize.height);
    k.paddedSize[0] = schedule.paddedWidth;
    k.paddedSize[1] = schedule.paddedHeight;
    k.reset = d.reset != 0 ? 1u : 0u;
    k.renderSize[0] = d.renderSize.width;
    k.renderSize[1] = d.renderSize.height;
    k.preExposure = PositiveOrOne(d.preExposure);
    // The exposure factor of the last successful frame, under which the history was written. It is
    // updated only after this frame has been executed.
    k.previousPreExposure = c.previousPreExposure;
    k.enableSharpening = d.enableSharpening != 0 ? 1u : 0u;
    k.sharpness = d.sharpness;
    return k;
}

// Stages the frame's constants and schedules its jobs.
FfxFsr4ErrorCode ScheduleFrame(FfxFsr4V07Context& c, const FfxFsr4V07DispatchDesc& d, FfxFsr4V07Size upscale,
                               const FfxFsr4Dot4Schedule& schedule, const FfxFsr4SpdSchedule& spd,
                               const FfxFsr4ResourceHandle registered[4]) {
    FfxFsr4Interface* backend = &c.backend;
    // The positions match the `caller` array in ffxFsr4V07Dispatch; the two must change together.
    const FfxFsr4ResourceHandle color = registered[0];
    const FfxFsr4ResourceHandle depth = registered[1];
    const FfxFsr4ResourceHandle motion = registered[2];
    const FfxFsr4ResourceHandle output = registered[3];
    const auto own = [&c](FfxFsr4V07ResourceIndex index) { return c.resources[index]; };
    // The two feature textures take turns: at index 0 the pre pass reads number 0 and the post
    // pass writes number 1, and at index 1 the reverse. The frame therefore never overwrites the
    // features it was built from.
    const FfxFsr4ResourceHandle current_features = own(c.historyIndex == 0 ? FFX_FSR4_V07_HISTORY_FEATURES_0
                                                                           : FFX_FSR4_V07_HISTORY_FEATURES_1);
    const FfxFsr4ResourceHandle next_features = own(c.historyIndex == 0 ? FFX_FSR4_V07_HISTORY_FEATURES_1
                                                                        : FFX_FSR4_V07_HISTORY_FEATURES_0);
    const bool sharpen = d.enableSharpening != 0;
    const float pre_exposure = PositiveOrOne(d.preExposure);

    const auto stage = [backend](const void* data, std::uint32_t size, FfxFsr4ConstantBuffer& out) {
        return backend->cbStageCbuf(backend, data, size, &out);
    };
    const auto schedule_job = [backend](const FfxFsr4GpuJob& job) { return backend->cbScheduleJob(backend, &job); };

    const FfxFsr4V07MainConstants main_constants = MainConstants(c, d, upscale, schedule);
    FfxFsr4ConstantBuffer main{};
    FfxFsr4ConstantBuffer weights{};
    std::size_t weights_size = 0;
    const void* weights_data = ffxFsr4VkGetPrePassWeights(backend->backendContext, &weights_size);
    // The block is staged with a fixed size below, so weights of any other length would be read
    // past their end or cut short.
    if (weights_data == nullptr || weights_size != FFX_FSR4_V07_PRE_WEIGHTS_SIZE) {
        return FFX_FSR4_ERROR_INVALID_ARGUMENT;
    }
    if (FfxFsr4ErrorCode r = stage(&main_constants, sizeof(main_constants), main); r != FFX_FSR4_OK) {
        return r;
    }
    if (FfxFsr4ErrorCode r = stage(weights_data, FFX_FSR4_V07_PRE_WEIGHTS_SIZE, weights); r != FFX_FSR4_OK) {
        return r;
    }

    // Comes first because the pre, post and sharpening passes all read the exposure texture
    // written here. The group counts follow the render size, since the measured image is the input
    // colour.
    if (d.autoExposure != 0) {
        FfxFsr4V07ExposureConstants k{};
        k.mipCount = spd.mipCount;
        k.workGroupCount = spd.workGroupCount;
        k.invRenderSize[0] = 1.0f / static_cast<float>(d.renderSize.width);
        k.invRenderSize[1] = 1.0f / static_cast<float>(d.renderSize.height);
        k.preExposure = pre_exposure;
        FfxFsr4ConstantBuffer block{};
        if (FfxFsr4ErrorCode r = stage(&k, sizeof(k), block); r != FFX_FSR4_OK) {
            return r;
        }
        FfxFsr4GpuJob job = ComputeJob(kExposurePipeline, spd.groups);
        Read(job.compute, 0, color);
        Write(job.compute, 21, own(FFX_FSR4_V07_SPD_COUNTER));
        Write(job.compute, 22, own(FFX_FSR4_V07_LUMINANCE_MIP));
        Write(job.compute, 23, own(FFX_FSR4_V07_EXPOSURE_TEXTURE));
        Constants(job.compute, block);
        if (FfxFsr4ErrorCode r = schedule_job(job); r != FFX_FSR4_OK) {
            return r;
        }
    } else if (c.previousAutoExposure != 0) {
        // Auto exposure was on for the previous frame and is now off, so the texture still holds a
        // measured value. It goes back to the neutral 1 once; after this frame succeeds, the
        // branch is no longer taken.
        if (FfxFsr4ErrorCode r = schedule_job(ClearJob(own(FFX_FSR4_V07_EXPOSURE_TEXTURE), 1.0f)); r != FFX_FSR4_OK) {
            return r;
        }
    }

    // Reads the colour history before the post pass overwrites it later in the same frame, which
    // is why one texture is enough for it. The result goes both to an image and into the scratch
    // buffer, where the model passes pick it up.
    FfxFsr4GpuJob pre = ComputeJob(kPrePipeline, schedule.groups[FFX_FSR4_JOB_INDEX_PRE]);
    Read(pre.compute, 0, own(FFX_FSR4_V07_HISTORY_COLOR));
    Read(pre.compute, 1, motion);
    Read(pre.compute, 2, depth);
    Read(pre.compute, 3, color);
    Read(pre.compute, 4, current_features);
    Read(pre.compute, 6, own(FFX_FSR4_V07_EXPOSURE_TEXTURE));
    Write(pre.compute, 24, own(FFX_FSR4_V07_PRE_PASS_OUTPUT));
    pre.compute.writtenBuffers[0] = own(FFX_FSR4_V07_DOT4_SCRATCH);
    pre.compute.writtenBufferCount = 1;
    // The order of these two calls decides the bindings: the main block must come first and the
    // weights second.
    Constants(pre.compute, main);
    Constants(pre.compute, weights);
    if (FfxFsr4ErrorCode r = schedule_job(pre); r != FFX_FSR4_OK) {
        return r;
    }

    // The passes hand their tensors on through the one scratch buffer, so each depends on those
    // before it and the order must not change.
    for (std::uint32_t pass = 1; pass <= 12; ++pass) {
        // Pass n has slot PASS1 + n - 1, and a pipeline is its slot plus 1, so the two offsets
        // cancel out.
        FfxFsr4GpuJob job = ComputeJob(FFX_FSR4_SHADER_PASS1 + pass, schedule.groups[pass]);
        // The same buffer is bound for reading and twice for writing, so the layout has each of
        // its buffer bindings filled.
        job.compute.readBuffers[0] = own(FFX_FSR4_V07_DOT4_SCRATCH);
        job.compute.readBuffers[1] = own(FFX_FSR4_V07_MODEL_INITIALIZERS);
        job.compute.writtenBuffers[0] = own(FFX_FSR4_V07_DOT4_SCRATCH);
        job.compute.writtenBuffers[1] = own(FFX_FSR4_V07_DOT4_SCRATCH);
        job.compute.readBufferCount = job.compute.writtenBufferCount = 2;
        if (FfxFsr4ErrorCode r = schedule_job(job); r != FFX_FSR4_OK) {
            return r;
        }
    }

    FfxFsr4GpuJob post = ComputeJob(kPostPipeline, schedule.groups[FFX_FSR4_JOB_INDEX_POST]);
    Read(post.compute, 3, color);
    Read(post.compute, 6, own(FFX_FSR4_V07_EXPOSURE_TEXTURE));
    Read(post.compute, 9, own(FFX_FSR4_V07_PRE_PASS_OUTPUT));
    // The tensor is read, at the one buffer binding (32) a full-layout set has.
    post.compute.writtenBuffers[0] = own(FFX_FSR4_V07_DOT4_SCRATCH);
    post.compute.writtenBufferCount = 1;
    Write(post.compute, 22, own(FFX_FSR4_V07_HISTORY_COLOR));
    // Without sharpening this is the last pass and writes the caller's image itself. With it, the
    // result stays in an internal image, because the sharpening pass reads it while writing the
    // output.
    Write(post.compute, 23, sharpen ? own(FFX_FSR4_V07_UPSCALED_COLOR) : output);
    Write(post.compute, 27, next_features);
    Constants(post.compute, main);
    if (FfxFsr4ErrorCode r = schedule_job(post); r != FFX_FSR4_OK) {
        return r;
    }

    if (sharpen) {
        FfxFsr4V07SharpenConstants k{};
        k.strength = ffxFsr4SharpenStrength(d.sharpness);
        const std::uint32_t half = float_to_half(k.strength);
        // The same half float in both halves of the word. Sharpness 1 gives strength 1.0, which is
        // 0x3C00 as a half, so the packed value is 0x3C003C00.
        k.strengthHalf2 = half | (half << 16);
        k.preExposure = pre_exposure;
        FfxFsr4ConstantBuffer block{};
        if (FfxFsr4ErrorCode r = stage(&k, sizeof(k), block); r != FFX_FSR4_OK) {
            return r;
        }
        FfxFsr4GpuJob job = ComputeJob(kSharpenPipeline, schedule.groups[FFX_FSR4_JOB_INDEX_SHARPEN]);
        Read(job.compute, 6, own(FFX_FSR4_V07_EXPOSURE_TEXTURE));
        Read(job.compute, 18, own(FFX_FSR4_V07_UPSCALED_COLOR));
        // Binding 32 becomes written slot 11, since 32 - 21 = 11; slots 0 to 10 stay empty.
        Write(job.compute, 32, output);  // a storage image in the sharpening shader
        Constants(job.compute, block);
        if (FfxFsr4ErrorCode r = schedule_job(job); r != FFX_FSR4_OK) {
            return r;
        }
    }
    return FFX_FSR4_OK;
}

} // namespace

// Stores the pointer and takes no lock. The struct must stay alive until it is replaced or a
// creation has copied it.
void ffxFsr4V07SetBackendInterface(const FfxFsr4Interface* backend) {
    g_fsr4_backend_interface = backend;
}

// Passes the interface through the global that ffxFsr4V07CreateContext reads. The lock keeps two
// creations from seeing each other's backend, and it is not recursive, so a creation must not
// start another one through this function.
FfxFsr4V07Result ffxFsr4V07CreateContextWith(const FfxFsr4Interface* backend, FfxFsr4V07Context** out,
                                             const FfxFsr4V07Header* desc) {
    std::lock_guard lock{g_backend_interface_mutex};
    ffxFsr4V07SetBackendInterface(backend);
    const FfxFsr4V07Result result = ffxFsr4V07CreateContext(out, desc, 0);
    ffxFsr4V07SetBackendInterface(nullptr);
    return result;
}

// Once both pointers have been checked, `*out` is null on every failure, so the caller has nothing
// to destroy then.
FfxFsr4V07Result ffxFsr4V07CreateContext(FfxFsr4V07Context** out, const FfxFsr4V07Header* desc, std::uint32_t) {
    if (out == nullptr || desc == nullptr) {
        return FFX_FSR4_V07_INVALID_PARAMETER;
    }
    *out = nullptr;
    const FfxFsr4Interface* backend = g_fsr4_backend_interface;
    if (backend == nullptr) {
        return FFX_FSR4_V07_ERROR;
    }
    const auto* create = reinterpret_cast<const FfxFsr4V07CreateDesc*>(FindDesc(desc, FFX_FSR4_V07_DESC_CREATE));
    if (create == nullptr) {
        return FFX_FSR4_V07_INVALID_PARAMETER;
    }
    // The render size only has to be non-zero; it is not compared with the output size. The output
    // must lie within the model's extent.
    if (create->maxRenderSize.width == 0 || create->maxRenderSize.height == 0 ||
        !WithinModelExtent(create->maxUpscaleSize.width, create->maxUpscaleSize.height)) {
        return FFX_FSR4_V07_INVALID_PARAMETER;
    }
    // The non-throwing form gives null when memory runs out, which keeps this failure in the
    // result code like the others.
    auto* c = new (std::nothrow) FfxFsr4V07Context{};
    if (c == nullptr) {
        return FFX_FSR4_V07_ERROR;
    }
    // Copied, so the context goes on working after the global has been reset.
    c->backend = *backend;
    c->maxRenderSize = create->maxRenderSize;
    c->maxUpscaleSize = create->maxUpscaleSize;
    c->flags = create->flags;
    std::fill(std::begin(c->resources), std::end(c->resources), FFX_FSR4_NO_RESOURCE);
    // When this fails there is no effect context yet, so deleting the object is the whole cleanup.
    if (c->backend.cbCreateBackendCtx(&c->backend, FFX_FSR4_EFFECT, &c->effectContextId) != FFX_FSR4_OK) {
        delete c;
        return FFX_FSR4_V07_ERROR;
    }
    c->created = 1;
    if (CreateResources(*c) != FFX_FSR4_OK) {
        // Must come before the delete, because the callback is given the interface stored inside
        // `c`.
        c->backend.cbDestroyBackendCtx(&c->backend, c->effectContextId);
        delete c;
        return FFX_FSR4_V07_ERROR;
    }
    *out = c;
    return FFX_FSR4_V07_OK;
}

// Checks the request, registers the images, schedules and executes the jobs, then unregisters. The
// state carried to the next frame changes only when all of that has succeeded.
FfxFsr4V07Result ffxFsr4V07Dispatch(FfxFsr4V07Context** context, const FfxFsr4V07Header* desc) {
    if (context == nullptr || *context == nullptr || desc == nullptr) {
        return FFX_FSR4_V07_INVALID_PARAMETER;
    }
    FfxFsr4V07Context& c = **context;
    if (!c.created || !c.resourcesReady) {
        return FFX_FSR4_V07_ERROR;
    }
    const auto* d = reinterpret_cast<const FfxFsr4V07DispatchDesc*>(FindDesc(desc, FFX_FSR4_V07_DESC_DISPATCH));
    if (d == nullptr || d->commandList == VK_NULL_HANDLE) {
        return FFX_FSR4_V07_INVALID_PARAMETER;
    }
    // A zero in either dimension selects the full size given at creation, not just a replacement
    // for that one side.
    const FfxFsr4V07Size upscale =
        d->upscaleSize.width == 0 || d->upscaleSize.height == 0 ? c.maxUpscaleSize : d->upscaleSize;
    FfxFsr4Dot4Schedule schedule{};
    FfxFsr4SpdSchedule spd{};
    // The condition also fills `schedule` and `spd` as it goes. `spd` is built only with auto
    // exposure on; otherwise it stays zero and ScheduleFrame does not read it.
    if (d->renderSize.width == 0 || d->renderSize.height == 0 || d->renderSize.width > c.maxRenderSize.width ||
        d->renderSize.height > c.maxRenderSize.height || upscale.width > c.maxUpscaleSize.width ||
        upscale.height > c.maxUpscaleSize.height ||
        !ffxFsr4BuildDot4Schedule(upscale.width, upscale.height, &schedule) ||
        (d->autoExposure != 0 && !ffxFsr4BuildSpdSchedule(d->renderSize.width, d->renderSize.height, &spd))) {
        return FFX_FSR4_V07_INVALID_PARAMETER;
    }

    FfxFsr4Interface* backend = &c.backend;
    // For the failure paths, which already return an error, so its result is ignored. The success
    // path makes the same call and does check the result.
    const auto release = [&] { backend->cbUnregisterRes(backend, d->commandList, c.effectContextId); };
    const FfxFsr4Resource* caller[4] = {&d->color, &d->depth, &d->motionVectors, &d->output};
    FfxFsr4ResourceHandle registered[4] = {FFX_FSR4_NO_RESOURCE, FFX_FSR4_NO_RESOURCE, FFX_FSR4_NO_RESOURCE,
                                           FFX_FSR4_NO_RESOURCE};
    for (int i = 0; i < 4; ++i) {
        // A missing or refused image ends the frame at once. The release covers those registered
        // before it, however many there were.
        if (caller[i]->resource == nullptr ||
            backend->cbRegisterRes(backend, caller[i], c.effectContextId, &registered[i]) != FFX_FSR4_OK ||
            registered[i] == FFX_FSR4_NO_RESOURCE) {
            release();
            return FFX_FSR4_V07_ERROR;
        }
    }
    if (ScheduleFrame(c, *d, upscale, schedule, spd, registered) != FFX_FSR4_OK ||
        backend->cbExecuteJobs(backend, d->commandList, c.effectContextId) != FFX_FSR4_OK) {
        release();
        return FFX_FSR4_V07_ERROR;
    }
    if (backend->cbUnregisterRes(backend, d->commandList, c.effectContextId) != FFX_FSR4_OK) {
        return FFX_FSR4_V07_ERROR;
    }
    // Left untouched by a failed frame, so the next one still sees the exposure and history index
    // that match the last completed frame.
    c.previousPreExposure = PositiveOrOne(d->preExposure);
    c.previousAutoExposure = d->autoExposure != 0 ? 1 : 0;
    // Flips between 0 and 1, so the features just written are the ones read next.
    c.historyIndex ^= 1u;
    return FFX_FSR4_V07_OK;
}

// Takes the address of the pointer so that it can set it to null; a second call then returns an
// invalid-parameter result instead of freeing twice.
FfxFsr4V07Result ffxFsr4V07DestroyContext(FfxFsr4V07Context** context) {
    if (context == nullptr || *context == nullptr) {
        return FFX_FSR4_V07_INVALID_PARAMETER;
    }
    FfxFsr4V07Context* c = *context;
    if (c->created) {
        c->backend.cbDestroyBackendCtx(&c->backend, c->effectContextId);
    }
    delete c;
    *context = nullptr;
    return FFX_FSR4_V07_OK;
}

// ---------------------------------------------------------------------------------------------

bool ffxFsr4BuildDot4Schedule(std::uint32_t width, std::uint32_t height, FfxFsr4Dot4Schedule* out) {
    // Nothing is written to `out` on failure. At 3840x2160 the pre, post and sharpening jobs get
    // 240x135 groups, passes 1, 2 and 12 get 30x1080, passes 6 to 8 get 8x270 and pass 9 gets
    // 60x34.
    if (out == nullptr || !WithinModelExtent(width, height)) {
        return false;
    }
    // Rounds each side up to a multiple of 8, so a width of 1366 becomes 1368. The divisions of
    // `ph` by 2, 4 and 8 below are exact for that reason and lose no rows.
    const std::uint32_t pw = DivideUp(width, 8) * 8;
    const std::uint32_t ph = DivideUp(height, 8) * 8;
    *out = {};
    out->paddedWidth = pw;
    out->paddedHeight = ph;
    const auto set = [out](std::uint32_t job, std::uint32_t x, std::uint32_t y) {
        out->groups[job][0] = x;
        out->groups[job][1] = y;
        out->groups[job][2] = 1;
    };
    set(FFX_FSR4_JOB_INDEX_PRE, DivideUp(pw, 16), DivideUp(ph, 16));
    // The three lists and pass 9 together cover passes 1 to 12 once each. From list to list the
    // width divisor doubles and the row count halves.
    for (std::uint32_t pass : {1u, 2u, 12u}) {
        set(pass, DivideUp(pw, 128), ph / 2);
    }
    for (std::uint32_t pass : {3u, 4u, 5u, 10u, 11u}) {
        set(pass, DivideUp(pw, 256), ph / 4);
    }
    for (std::uint32_t pass : {6u, 7u, 8u}) {
        set(pass, DivideUp(pw, 512), ph / 8);
    }
    set(9, DivideUp(pw, 64), DivideUp(ph, 64));
    set(FFX_FSR4_JOB_INDEX_POST, DivideUp(pw, 16), DivideUp(ph, 16));
    set(FFX_FSR4_JOB_INDEX_SHARPEN, DivideUp(pw, 16), DivideUp(ph, 16));
    return true;
}

bool ffxFsr4BuildSpdSchedule(std::uint32_t width, std::uint32_t height, FfxFsr4SpdSchedule* out) {
    if (out == nullptr || width == 0 || height == 0) {
        return false;
    }
    // Kept in 64 bits because the product can exceed 32: each factor can reach 2^26.
    const std::uint64_t x = DivideUp(width, 64);
    const std::uint64_t y = DivideUp(height, 64);
    if (x * y > 0xFFFFFFFFull) {
        return false;
    }
    *out = {};
    out->groups[0] = static_cast<std::uint32_t>(x);
    out->groups[1] = static_cast<std::uint32_t>(y);
    out->groups[2] = 1;
    out->workGroupCount = static_cast<std::uint32_t>(x * y);
    const std::uint32_t largest = std::max(width, height);
    // The floor of the base-2 logarithm of the longer side, at most 12. 1920 needs 11 bits and
    // gives 10 levels; 8192 would give 13 and is cut to 12.
    out->mipCount = largest < 2 ? 0 : std::min<std::uint32_t>(std::bit_width(largest) - 1, 12);
    return true;
}

// Bytes needed by the scratch buffer, with the same limits as ffxFsr4V07SelectAssetTier. The two
// must agree, so that the buffer fits the shaders of the chosen tier.
std::uint64_t ffxFsr4GetDot4ScratchSize(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) {
        return 0;
    }
    // Both sides must fit: 1080x1920 has a width that would do, but its height moves it to the
    // next size.
    if (width <= 1920 && height <= 1080) {
        return 20880256;
    }
    if (width <= 3840 && height <= 2160) {
        return 83232256;
    }
    if (width <= kMaxWidth && height <= kMaxHeight) {
        return 332352256;
    }
    return 0;
}

float ffxFsr4SharpenStrength(float sharpness) {
    const float s = sharpness >= 0.0f ? std::min(sharpness, 1.0f) : 0.0f;  // NaN counts as 0
    // Maps 0 to 1 onto 0.25 to 1, doubling with each half step: 0 gives 2^-2, 0.5 gives 2^-1 and 1
    // gives 2^0.
    return std::exp2(2.0f * s - 2.0f);
}

// Converts by cutting off the surplus mantissa bits, so values go towards zero and are not rounded
// to the nearest half. The sign is kept in each case, including zero and infinity.
std::uint16_t float_to_half(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t magnitude = bits & 0x7FFFFFFFu;
    const std::uint32_t mantissa = bits & 0x007FFFFFu;
    if (magnitude > 0x7F800000u) {
        // A NaN keeps its top mantissa bits and at least one set.
        return static_cast<std::uint16_t>(sign | 0x7C00u | 0x0200u | (mantissa >> 13));
    }
    if (magnitude > 0x477FE000u) {  // above 65504, infinity included
        return static_cast<std::uint16_t>(sign | 0x7C00u);
    }
    const int exponent = static_cast<int>(magnitude >> 23) - 127;
    if (exponent >= -14) {
        // Moves the exponent from a bias of 127 to one of 15 and keeps the top 10 mantissa bits.
        // 1.5 has exponent 0 and mantissa 0x400000, giving 0x3C00 | 0x200 = 0x3E00.
        return static_cast<std::uint16_t>(sign | ((exponent + 15) << 10) | (mantissa >> 13));
    }
    // Below 2^-14: a subnormal half counts units of 2^-24. Float subnormals are far below one.
    const int shift = -exponent - 1;
    // At a shift of 24 even the leading bit would be gone, so the result is a signed zero. 2^-24
    // has shift 23 and still gives 1, the smallest half.
    if (magnitude < 0x00800000u || shift >= 24) {
        return sign;
    }
    // Puts back the implied leading 1 before shifting, since a subnormal half has none. 2^-15 has
    // shift 14 and gives 0x200, which is 512 units of 2^-24.
    return static_cast<std::uint16_t>(sign | ((mantissa | 0x00800000u) >> shift));
}

// ---------------------------------------------------------------------------------------------

const char* ffxFsr4ModelPresetName(std::uint32_t preset) {
    // Indexed by preset number and also used inside the asset file names, so a changed word here
    // changes which files are looked for.
    static constexpr const char* kNames[] = {"native", "quality", "balanced", "performance", "ultraperf", "drs"};
    return preset < std::size(kNames) ? kNames[preset] : "unknown";
}

std::uint32_t ffxFsr4SelectModelPreset(std::uint32_t renderWidth, std::uint32_t outputWidth, bool dynamicResolution) {
    if (dynamicResolution) {
        return FFX_FSR4_MODEL_PRESET_DRS;
    }
    if (renderWidth == 0) {
        return FFX_FSR4_MODEL_PRESET_NATIVE;
    }
    // The zero width was dealt with above, so this cannot divide by zero. The tests run from the
    // largest ratio down, and the first that holds wins.
    const float ratio = static_cast<float>(outputWidth) / static_cast<float>(renderWidth);
    if (ratio >= 2.99f) {
        return FFX_FSR4_MODEL_PRESET_ULTRA_PERFORMANCE;
    }
    if (ratio >= 1.99f) {
        return FFX_FSR4_MODEL_PRESET_PERFORMANCE;
    }
    if (ratio >= 1.69f) {
        // Limits slightly below the round ratios leave room for render widths rounded to whole
        // pixels: 2560 / 1506 is about 1.6999 and still counts as balanced.
        return FFX_FSR4_MODEL_PRESET_BALANCED;
    }
    if (ratio >= 1.5f) {
        return FFX_FSR4_MODEL_PRESET_QUALITY;
    }
    return FFX_FSR4_MODEL_PRESET_NATIVE;
}

// Picks the smallest tier that holds both sides, so 2560x1440 uses "2160". Null means a zero side
// or an extent beyond the largest tier.
const char* ffxFsr4V07SelectAssetTier(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) {
        return nullptr;
    }
    if (width <= 1920 && height <= 1080) {
        return "1080";
    }
    if (width <= 3840 && height <= 2160) {
        return "2160";
    }
    if (width <= kMaxWidth && height <= kMaxHeight) {
        return "4320";
    }
    return nullptr;
}

bool ffxFsr4V07BuildAssetSet(std::uint32_t preset, std::uint32_t outputWidth, std::uint32_t outputHeight,
                             FfxFsr4V07AssetSet* out) {
    const char* tier = ffxFsr4V07SelectAssetTier(outputWidth, outputHeight);
    const char* name = ffxFsr4ModelPresetName(preset);
    // An unsupported extent shows up as a null tier, which has to be refused before the copy and
    // the formatting below use it.
    if (out == nullptr || preset >= 6 || std::strcmp(name, "unknown") == 0 || tier == nullptr) {
        return false;
    }
    std::memset(out, 0, sizeof(*out));
    out->preset = preset;
    // Five bytes are the four digits and the terminating zero, so each tier name must be exactly
    // four characters long.
    std::memcpy(out->tier, tier, 5);
    using Name = char[FFX_FSR4_V07_ASSET_NAME_SIZE];
    Name* names = out->names;
    bool fits = FormatName(names[FFX_FSR4_V07_ASSET_PRE], "fsr4_model_v07_i8_%s_%s_pre.spv", name, tier);
    for (unsigned pass = 1; pass <= 12; ++pass) {
        // The call stands before `&& fits`, so each name is still formatted after an earlier one
        // has failed. Preset performance at tier 2160 gives
        // "fsr4_model_v07_i8_performance_2160_pass7.spv" for pass 7.
        fits = FormatName(names[pass], "fsr4_model_v07_i8_%s_%s_pass%u.spv", name, tier, pass) && fits;
    }
    fits = FormatName(names[FFX_FSR4_V07_ASSET_POST], "fsr4_model_v07_i8_%s_%s_post.spv", name, tier) && fits;
    // The initialisers and weights depend on the preset alone and serve each tier. The sharpening
    // and exposure shaders below are shared by all presets.
    fits = FormatName(names[FFX_FSR4_V07_ASSET_INITIALIZERS], "fsr4_model_v07_i8_%s_initializers.bin", name) && fits;
    fits = FormatName(names[FFX_FSR4_V07_ASSET_PRE_WEIGHTS], "fsr4_model_v07_i8_%s_pre_weights.bin", name) && fits;
    fits = FormatName(names[FFX_FSR4_V07_ASSET_SHARPEN], "%s", "rcas.spv") && fits;
    fits = FormatName(names[FFX_FSR4_V07_ASSET_EXPOSURE], "%s", "spd_auto_exposure.spv") && fits;
    if (!fits) {
        // Clears the set when a name did not fit, so a caller that overlooks the result finds
        // empty names and not shortened ones.
        std::memset(out, 0, sizeof(*out));
    }
    return fits;
}
