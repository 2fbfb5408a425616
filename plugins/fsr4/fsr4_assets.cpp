// The FSR 4 asset folder: where it is looked for, and the checks every file of a candidate
// folder passes before the folder is used.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "fsr4_plugin.h"
#include "plugin_host.h"

namespace Fsr4Plugin {

namespace {

// 16 x 1024 x 1024 bytes. The limit is inclusive: a file of exactly this size is still read.
constexpr std::uint64_t kMaxFileSize = 16777216;
constexpr std::uint32_t kSpirvMagic = 0x07230203;

// Reads a whole file of 1 to 16 MiB; false when it cannot be opened, has another size or cannot
// be read completely.
bool ReadWhole(const std::filesystem::path& path, std::vector<std::byte>& out) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    // tellg gives -1 on failure. The test for less than 1 comes before the cast, as a negative
    // size would otherwise turn into a huge unsigned one.
    if (!file || size < 1 || static_cast<std::uint64_t>(size) > kMaxFileSize) {
        return false;
    }
    file.seekg(0, std::ios::beg);
    out.resize(static_cast<std::size_t>(size));
    file.read(reinterpret_cast<char*>(out.data()), size);
    // A file that became shorter after it was measured gives fewer bytes and is refused.
    return file.gcount() == size;
}

// Takes only whole 32-bit words, at least two of them, that start with the SPIR-V magic number in
// the host's byte order. `words` may already be filled when the magic check fails, so use it only
// after true.
bool ReadShader(const std::filesystem::path& path, std::vector<std::uint32_t>& words) {
    std::vector<std::byte> bytes;
    if (!ReadWhole(path, bytes) || bytes.size() < 8 || bytes.size() % 4 != 0) {
        return false;
    }
    words.resize(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words[0] == kSpirvMagic;
}

bool ReadSized(const std::filesystem::path& path, std::size_t size, std::vector<std::byte>& out) {
    return ReadWhole(path, out) && out.size() == size;
}

// The asset set's index of each backend shader slot.
constexpr std::uint32_t kShaderAssets[FFX_FSR4_SHADER_COUNT] = {
    FFX_FSR4_V07_ASSET_PRE, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, FFX_FSR4_V07_ASSET_POST,
    FFX_FSR4_V07_ASSET_SHARPEN, FFX_FSR4_V07_ASSET_EXPOSURE};

// Stops at the first file that fails and may leave `out` partly filled, which is why LoadAssets
// passes in a temporary. Shaders are stored by backend slot, while their names are looked up by
// asset index.
bool LoadFrom(const std::filesystem::path& folder, const FfxFsr4V07AssetSet& set, Assets& out) {
    for (std::uint32_t slot = 0; slot < FFX_FSR4_SHADER_COUNT; ++slot) {
        if (!ReadShader(folder / set.names[kShaderAssets[slot]], out.shaders[slot])) {
            return false;
        }
    }
    return ReadSized(folder / set.names[FFX_FSR4_V07_ASSET_INITIALIZERS], FFX_FSR4_V07_INITIALIZERS_SIZE,
                     out.initializers) &&
           ReadSized(folder / set.names[FFX_FSR4_V07_ASSET_PRE_WEIGHTS], FFX_FSR4_V07_PRE_WEIGHTS_SIZE,
                     out.pre_weights);
}

} // namespace

// Only the first character counts: "0" and "0.5" turn it off, while an unset variable, an empty
// one or "off" leave it on.
bool AutoExposureOn(const char* variable) {
    return variable == nullptr || variable[0] != '0';
}

bool AutoExposureOn() {
    return AutoExposureOn(std::getenv("VARDENNE_FSR4_AUTO_EXPOSURE"));
}

float RcasSharpness(const char* variable) {
    constexpr float kDefault = 0.2f;
    if (variable == nullptr || variable[0] == '\0') {
        return kDefault;
    }
    const float value = std::strtof(variable, nullptr);
    // "0.8" gives 0.8. "0", "1.5" and text without a number, which strtof reads as 0, give the
    // default, and so does NaN because it fails both comparisons.
    return value > 0.0f && value <= 1.0f ? value : kDefault;
}

float RcasSharpness() {
    return RcasSharpness(std::getenv("VARDENNE_FSR4_SHARPNESS"));
}

AssetPlaces CurrentAssetPlaces() {
    AssetPlaces places;
    // A variable that is set but empty ends up like an unset one: AssetCandidates skips an empty
    // place.
    if (const char* variable = std::getenv("VARDENNE_FSR4_ASSETS"); variable != nullptr) {
        places.variable = variable;
    }
    std::string program;
    if (UpscalePlugin::ProgramPath(program)) {
        places.program = program;
    }
    std::error_code error;
    // The overload with an error code does not throw; a working folder that cannot be read is left
    // empty and skipped.
    places.working = std::filesystem::current_path(error);
    if (error) {
        places.working.clear();
    }
    return places;
}

// The order is the priority. For a program /opt/app/run the list is the variable's folder,
// /opt/app/fsr4, /opt/app/gpu/fsr4, /opt/app, then fsr4 in the working folder and that folder
// itself.
std::vector<std::filesystem::path> AssetCandidates(const AssetPlaces& places) {
    std::vector<std::filesystem::path> candidates;
    if (!places.variable.empty()) {
        candidates.emplace_back(places.variable);
    }
    const std::string& program = places.program.native();
    if (!program.empty() && program.size() <= 4095) {
        const std::filesystem::path folder = places.program.parent_path();
        candidates.push_back(folder / "fsr4");
        candidates.push_back(folder / "gpu" / "fsr4");
        candidates.push_back(folder);
    }
    if (!places.working.empty()) {
        candidates.push_back(places.working / "fsr4");
        candidates.push_back(places.working);
    }
    return candidates;
}

// The first folder in which all files pass is used as a whole; files from two folders are not
// mixed. On failure `out` stays as it was and only `message` is set.
bool LoadAssets(const FfxFsr4V07AssetSet& set, const AssetPlaces& places, Assets& out, std::string& message) {
    for (const std::filesystem::path& folder : AssetCandidates(places)) {
        Assets candidate;
        if (LoadFrom(folder, set, candidate)) {
            out = std::move(candidate);
            return true;
        }
    }
    message = std::string("FSR 4 v07 asset bundle (") + set.names[1] +
              " ...) not found: set VARDENNE_FSR4_ASSETS or place the fsr4 folder beside the runtime";
    return false;
}

// The result points into `assets` and `scratch` and owns nothing, so neither may be resized or
// destroyed while it is in use. `scratch` is resized first because that can move its memory.
FfxFsr4VkBackendDesc BackendDesc(const Assets& assets, VkDevice device, VkPhysicalDevice physical_device,
                                 std::vector<std::byte>& scratch) {
    scratch.resize(ffxFsr4VkGetScratchMemorySize());
    FfxFsr4VkBackendDesc desc{};
    desc.device = device;
    desc.physicalDevice = physical_device;
    for (std::uint32_t slot = 0; slot < FFX_FSR4_SHADER_COUNT; ++slot) {
        // The shader size is given in bytes, four per word.
        desc.shaders[slot] = {assets.shaders[slot].data(), assets.shaders[slot].size() * 4, ShaderEntryPoint(slot)};
    }
    desc.modelInitializer = assets.initializers.data();
    desc.modelInitializerSize = assets.initializers.size();
    desc.prePassWeights = assets.pre_weights.data();
    desc.prePassWeightsSize = assets.pre_weights.size();
    desc.scratchMemory = scratch.data();
    desc.scratchMemorySize = scratch.size();
    return desc;
}

const char* ShaderEntryPoint(std::uint32_t slot) {
    static constexpr const char* kPasses[] = {
        "fsr4_model_v07_i8_pass1", "fsr4_model_v07_i8_pass2",  "fsr4_model_v07_i8_pass3",
        "fsr4_model_v07_i8_pass4", "fsr4_model_v07_i8_pass5",  "fsr4_model_v07_i8_pass6",
        "fsr4_model_v07_i8_pass7", "fsr4_model_v07_i8_pass8",  "fsr4_model_v07_i8_pass9",
        "fsr4_model_v07_i8_pass10", "fsr4_model_v07_i8_pass11", "fsr4_model_v07_i8_pass12"};
    // Slot 1 reads kPasses[0] and slot 12 reads kPasses[11]; other values get "main" and do not
    // touch the array.
    return slot >= FFX_FSR4_SHADER_PASS1 && slot <= FFX_FSR4_SHADER_PASS12 ? kPasses[slot - 1] : "main";
}

} // namespace Fsr4Plugin
