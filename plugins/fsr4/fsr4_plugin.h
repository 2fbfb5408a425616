// The FSR 4 plug-in's own parts behind its entry points: the environment switches, the asset
// search and loading, and the context that `create` returns. Internal to the plug-in; the tests
// link the same objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ffx_fsr4_v07.h"
#include "shim/vardenne_upscale.h"

namespace Fsr4Plugin {

// ---------------------------------------------------------------------------------------------
// Environment switches (null: the variable is unset).

// VARDENNE_FSR4_AUTO_EXPOSURE: off only for a value whose first character is "0".
bool AutoExposureOn(const char* variable);
bool AutoExposureOn();

// VARDENNE_FSR4_SHARPNESS: its leading decimal number when that lies in (0, 1], else 0.2.
float RcasSharpness(const char* variable);
float RcasSharpness();

// ---------------------------------------------------------------------------------------------
// Assets.

// The model's files of one preset and tier, as read from an asset folder.
struct Assets {
    // pre, pass 1 to 12, post, sharpening, exposure: the sequence of the backend's shader slots.
    std::array<std::vector<std::uint32_t>, FFX_FSR4_SHADER_COUNT> shaders;
    std::vector<std::byte> initializers;
    std::vector<std::byte> pre_weights;
};

// Where the asset folder is looked for.
struct AssetPlaces {
    std::string variable;           // VARDENNE_FSR4_ASSETS, empty when unset
    std::filesystem::path program;  // the running program, empty when unknown
    std::filesystem::path working;  // the working folder, empty when unknown
};

// The places of this process.
AssetPlaces CurrentAssetPlaces();

// The candidate folders, in the sequence they are tried: the variable's folder; beside the
// program its "fsr4", its "gpu/fsr4" and its own folder; the working folder's "fsr4" and the
// working folder itself.
std::vector<std::filesystem::path> AssetCandidates(const AssetPlaces& places);

// Loads the set's files from the first candidate where all eighteen pass their checks. False
// with `message` when none does.
bool LoadAssets(const FfxFsr4V07AssetSet& set, const AssetPlaces& places, Assets& out, std::string& message);

// The entry-point name of a shader slot: "main", or "fsr4_model_v07_i8_pass<n>" for pass n.
const char* ShaderEntryPoint(std::uint32_t slot);

// The backend's description of a device and the assets, with `scratch` sized and given as the
// memory that holds the backend's context.
FfxFsr4VkBackendDesc BackendDesc(const Assets& assets, VkDevice device, VkPhysicalDevice physical_device,
                                 std::vector<std::byte>& scratch);

// ---------------------------------------------------------------------------------------------
// The context behind a `create` handle.

struct Context {
    VardenneUpscaleConfig config{};
    std::uint32_t preset = 0;
    Assets assets;
    std::vector<std::byte> scratch;  // holds the backend's context
    FfxFsr4Interface backend{};
    bool backend_created = false;
    FfxFsr4V07Context* model = nullptr;
    bool reset_pending = true;
    std::uint64_t frames_begun = 0;    // the number of the last frame that claimed a slot
    std::uint64_t frames_retired = 0;  // the highest frame number handed to the retire
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    PFN_vkQueueWaitIdle queue_wait_idle = nullptr;

    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    // Destroys the model context, then the backend.
    ~Context();
};

} // namespace Fsr4Plugin
