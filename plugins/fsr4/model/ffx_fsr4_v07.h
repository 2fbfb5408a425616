// The FSR 4 v07 model context: one frame of the network, as jobs for the Vulkan backend. An
// optional exposure pass, a pre pass that turns colour, depth, motion and history into the
// network's int8 tensor, twelve network passes over that tensor, a post pass that turns it back
// into colour and history, and an optional sharpening pass. The context creates its resources,
// registers the caller's images, stages constants and schedules jobs through the backend's
// function table (ffx_fsr4_vk.h); it calls no Vulkan function itself.
//
// Also here: the model's presets, asset tiers and asset file names, the work-group schedules and
// the truncating half-float conversion of its constants. Internal to the plug-in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ffx_fsr4_vk.h"

// ---------------------------------------------------------------------------------------------
// Results of the model functions.

typedef std::int32_t FfxFsr4V07Result;
inline constexpr FfxFsr4V07Result FFX_FSR4_V07_OK = 0;
inline constexpr FfxFsr4V07Result FFX_FSR4_V07_ERROR = 1;
inline constexpr FfxFsr4V07Result FFX_FSR4_V07_INVALID_PARAMETER = 6;

// ---------------------------------------------------------------------------------------------
// Description chains: every description begins with its type and the next description.

inline constexpr std::uint64_t FFX_FSR4_V07_DESC_CREATE = 0x00010000;
inline constexpr std::uint64_t FFX_FSR4_V07_DESC_DISPATCH = 0x00010001;

struct FfxFsr4V07Header {
    std::uint64_t type;
    const FfxFsr4V07Header* next;
};

struct FfxFsr4V07Size {
    std::uint32_t width;
    std::uint32_t height;
};

// Create flags. The context keeps them; no pass depends on them (automatic exposure is switched
// per frame by the dispatch description).
enum : std::uint32_t {
    FFX_FSR4_V07_HDR = 1,
    FFX_FSR4_V07_MOTION_JITTERED = 4,
    FFX_FSR4_V07_DEPTH_INVERTED = 8,
    FFX_FSR4_V07_DEPTH_INFINITE = 16,
    FFX_FSR4_V07_AUTO_EXPOSURE = 32,
};

struct FfxFsr4V07CreateDesc {
    FfxFsr4V07Header header;  // FFX_FSR4_V07_DESC_CREATE
    std::uint32_t flags;
    FfxFsr4V07Size maxRenderSize;
    FfxFsr4V07Size maxUpscaleSize;
};

// One frame. Resources are backend resource records; a record with a null `resource` is absent.
// `exposure`, `reactive` and `transparencyAndComposition` are not read, nor are the frame time
// and the four camera values.
struct FfxFsr4V07DispatchDesc {
    FfxFsr4V07Header header;  // FFX_FSR4_V07_DESC_DISPATCH
    VkCommandBuffer commandList;
    FfxFsr4Resource color;
    FfxFsr4Resource depth;
    FfxFsr4Resource motionVectors;
    FfxFsr4Resource exposure;
    FfxFsr4Resource reactive;
    FfxFsr4Resource transparencyAndComposition;
    FfxFsr4Resource output;
    float jitterOffset[2];
    float motionVectorScale[2];
    FfxFsr4V07Size renderSize;
    FfxFsr4V07Size upscaleSize;  // a zero side: the context's maximum upscale size
    std::uint8_t enableSharpening;
    std::uint8_t autoExposure;
    float sharpness;
    float frameTimeDelta;
    float preExposure;
    std::uint8_t reset;
    float cameraNear;
    float cameraFar;
    float cameraFovAngleVertical;
    float viewSpaceToMetersFactor;
};

// ---------------------------------------------------------------------------------------------
// The context.

// The context's own resources, in the sequence they are created.
enum FfxFsr4V07ResourceIndex : std::uint32_t {
    FFX_FSR4_V07_DOT4_SCRATCH,
    FFX_FSR4_V07_MODEL_INITIALIZERS,
    FFX_FSR4_V07_HISTORY_COLOR,
    FFX_FSR4_V07_HISTORY_FEATURES_0,
    FFX_FSR4_V07_HISTORY_FEATURES_1,
    FFX_FSR4_V07_PRE_PASS_OUTPUT,
    FFX_FSR4_V07_UPSCALED_COLOR,
    FFX_FSR4_V07_EXPOSURE_TEXTURE,
    FFX_FSR4_V07_SPD_COUNTER,
    FFX_FSR4_V07_LUMINANCE_MIP,
    FFX_FSR4_V07_RESOURCE_COUNT
};

struct FfxFsr4V07Context {
    FfxFsr4Interface backend;  // a copy: dispatches do not depend on the process-wide table
    std::uint32_t effectContextId;
    FfxFsr4V07Size maxRenderSize;
    FfxFsr4V07Size maxUpscaleSize;
    std::uint32_t flags;
    std::uint8_t created;  // the backend's effect context exists
    FfxFsr4ResourceHandle resources[FFX_FSR4_V07_RESOURCE_COUNT];
    std::uint32_t historyIndex;  // which history-feature texture this frame reads
    float previousPreExposure;
    std::uint8_t previousAutoExposure;
    std::uint8_t resourcesReady;
};

// The process-wide backend interface that ffxFsr4V07CreateContext takes its table from.
void ffxFsr4V07SetBackendInterface(const FfxFsr4Interface* backend);

// Installs `backend` as the process-wide interface, creates a context with it and clears the
// interface again, all under one lock: creations on different threads never take each other's
// table.
FfxFsr4V07Result ffxFsr4V07CreateContextWith(const FfxFsr4Interface* backend, FfxFsr4V07Context** out,
                                             const FfxFsr4V07Header* desc);

// Creates a context with the installed interface. The third argument is ignored.
FfxFsr4V07Result ffxFsr4V07CreateContext(FfxFsr4V07Context** out, const FfxFsr4V07Header* desc,
                                         std::uint32_t unused);

// Records one frame into the description's command list.
FfxFsr4V07Result ffxFsr4V07Dispatch(FfxFsr4V07Context** context, const FfxFsr4V07Header* desc);

// Destroys the context (and its backend effect context) and sets the pointer to null.
FfxFsr4V07Result ffxFsr4V07DestroyContext(FfxFsr4V07Context** context);

// ---------------------------------------------------------------------------------------------
// Schedules and constants.

// Jobs of the dot4 schedule.
enum : std::uint32_t {
    FFX_FSR4_JOB_INDEX_PRE = 0,  // then passes 1 to 12 at their numbers
    FFX_FSR4_JOB_INDEX_POST = 13,
    FFX_FSR4_JOB_INDEX_SHARPEN = 14,
    FFX_FSR4_JOB_INDEX_COUNT = 15,
};

struct FfxFsr4Dot4Schedule {
    std::uint32_t paddedWidth;  // the upscale size rounded up to multiples of 8
    std::uint32_t paddedHeight;
    std::uint32_t groups[FFX_FSR4_JOB_INDEX_COUNT][3];
};

// Work groups of the pre, network, post and sharpening jobs for an upscale size within
// 1..7680 x 1..4320; false for any other size.
bool ffxFsr4BuildDot4Schedule(std::uint32_t width, std::uint32_t height, FfxFsr4Dot4Schedule* out);

struct FfxFsr4SpdSchedule {
    std::uint32_t groups[3];
    std::uint32_t workGroupCount;
    std::uint32_t mipCount;
};

// Work groups of the exposure reduction for a render size; false for a zero side or more than
// 2^32 - 1 groups.
bool ffxFsr4BuildSpdSchedule(std::uint32_t width, std::uint32_t height, FfxFsr4SpdSchedule* out);

// Bytes of the dot4 scratch buffer for an upscale size: by tier, 0 for a zero side or a size
// beyond 7680 x 4320.
std::uint64_t ffxFsr4GetDot4ScratchSize(std::uint32_t width, std::uint32_t height);

// The 26 words of the main constants (words 14, 15 and 25 zero), as the pre and post passes read
// them.
struct FfxFsr4V07MainConstants {
    float invUpscaleSize[2];
    float upscaleOverRender[2];
    float renderOverUpscale[2];
    float jitterOffset[2];
    float motionVectorScale[2];  // the description's scale over the render size
    float maxUpscaleSize[2];
    float maxRenderSize[2];
    float reserved0[2];
    std::uint32_t paddedSize[2];
    std::uint32_t reset;
    std::uint32_t renderSize[2];
    float preExposure;
    float previousPreExposure;
    std::uint32_t enableSharpening;
    float sharpness;
    float reserved1;
};
static_assert(sizeof(FfxFsr4V07MainConstants) == 104);

struct FfxFsr4V07ExposureConstants {
    std::uint32_t mipCount;
    std::uint32_t workGroupCount;
    std::uint32_t reserved0[2];
    float invRenderSize[2];
    float preExposure;
    float reserved1;
};
static_assert(sizeof(FfxFsr4V07ExposureConstants) == 32);

struct FfxFsr4V07SharpenConstants {
    float strength;
    std::uint32_t strengthHalf2;  // the strength as a 16-bit float, in both halves
    std::uint32_t reserved0[2];
    float preExposure;
    std::uint32_t reserved1[3];
};
static_assert(sizeof(FfxFsr4V07SharpenConstants) == 32);

// Sharpening strength 2^(2s - 2) for s clamped to [0, 1].
float ffxFsr4SharpenStrength(float sharpness);

// A float as a 16-bit float, rounding toward zero: the sign is kept, magnitudes below 2^-14
// become subnormal halves, magnitudes above 65504 infinity, and a NaN stays a NaN.
std::uint16_t float_to_half(float value);

// ---------------------------------------------------------------------------------------------
// Presets, tiers and asset files.

enum FfxFsr4ModelPreset : std::uint32_t {
    FFX_FSR4_MODEL_PRESET_NATIVE = 0,
    FFX_FSR4_MODEL_PRESET_QUALITY = 1,
    FFX_FSR4_MODEL_PRESET_BALANCED = 2,
    FFX_FSR4_MODEL_PRESET_PERFORMANCE = 3,
    FFX_FSR4_MODEL_PRESET_ULTRA_PERFORMANCE = 4,
    FFX_FSR4_MODEL_PRESET_DRS = 5,
};

// The preset's name ("native", ...), "unknown" for any other value.
const char* ffxFsr4ModelPresetName(std::uint32_t preset);

// The preset of an upscale ratio (output width over render width); the dynamic-resolution flag
// gives "drs".
std::uint32_t ffxFsr4SelectModelPreset(std::uint32_t renderWidth, std::uint32_t outputWidth, bool dynamicResolution);

// The asset tier of an output size ("1080", "2160" or "4320"), or null when it has none.
const char* ffxFsr4V07SelectAssetTier(std::uint32_t width, std::uint32_t height);

inline constexpr std::size_t FFX_FSR4_V07_ASSET_NAME_SIZE = 96;

// The asset files of a preset and tier.
enum : std::uint32_t {
    FFX_FSR4_V07_ASSET_PRE = 0,  // then passes 1 to 12 at their numbers
    FFX_FSR4_V07_ASSET_POST = 13,
    FFX_FSR4_V07_ASSET_INITIALIZERS = 14,
    FFX_FSR4_V07_ASSET_PRE_WEIGHTS = 15,
    FFX_FSR4_V07_ASSET_SHARPEN = 16,
    FFX_FSR4_V07_ASSET_EXPOSURE = 17,
    FFX_FSR4_V07_ASSET_COUNT = 18,
};

struct FfxFsr4V07AssetSet {
    std::uint32_t preset;
    char tier[5];
    char names[FFX_FSR4_V07_ASSET_COUNT][FFX_FSR4_V07_ASSET_NAME_SIZE];
};

// Fills the asset set of a preset for an output size; false for an unknown preset, an output
// outside 1..7680 x 1..4320 or a name that does not fit.
bool ffxFsr4V07BuildAssetSet(std::uint32_t preset, std::uint32_t outputWidth, std::uint32_t outputHeight,
                             FfxFsr4V07AssetSet* out);

// Sizes of the two weight files.
inline constexpr std::size_t FFX_FSR4_V07_INITIALIZERS_SIZE = 89216;
inline constexpr std::size_t FFX_FSR4_V07_PRE_WEIGHTS_SIZE = 1024;
