// The plug-in side of the upscaler interface (shim/vardenne_upscale.h), shared by every
// plug-in: the export's rules, the one-message writer, the boundary that no exception crosses,
// and the checks of a configuration and of a frame that every plug-in makes in the same
// sequence. The checks say which rule failed; each plug-in keeps its own messages and statuses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shim/vardenne_upscale.h"

namespace UpscalePlugin {

// Writes the one message of a call: nothing when `error` is null or `error_size` is 0, else
// `text` cut to `error_size` - 1 characters and terminated.
void WriteMessage(char* error, std::size_t error_size, const char* text) noexcept;

// `status`, with `text` written as the call's message.
VardenneUpscaleStatus Report(VardenneUpscaleStatus status, const char* text, char* error,
                             std::size_t error_size) noexcept;

// The export's rules: a null `out` gives 1 and is not touched; otherwise all of `*out` is
// zeroed, another version than 2 gives 2 with the table left zero, and version 2 fills it from
// `table` (its `abi_version` set to 2) and gives 0.
VardenneUpscaleStatus FillApi(std::uint32_t abi_version, VardenneUpscaleProviderApi* out,
                              const VardenneUpscaleProviderApi& table) noexcept;

// `required_instance_extensions` of a plug-in that needs none: `*count` 0, `*names` null and the
// empty message; a null output clears the other one and gives 1 with "Extension output is null".
VardenneUpscaleStatus NoInstanceExtensions(std::uint32_t* count, const char* const** names,
                                           char* error, std::size_t error_size) noexcept;

// Runs `body`; an exception leaving it is caught here and `on_exception` (which must not throw)
// gives the result instead.
template <typename Body, typename OnException>
auto Guard(Body&& body, OnException&& on_exception) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        return on_exception();
    }
}

// The configuration rules of `create`, in the sequence they are checked.
enum class ConfigCheck {
    Passed,
    NullArgument,              // `device`, `config` or `context` is null
    Dimensions,                // sizes or flags out of range
    Handles,                   // a handle or a loader entry of the device is missing
    StorageWriteWithoutFormat, // the device lacks the enabled storage-write-without-format feature
};

// Checks `create`'s arguments. `*context` is set to null first whenever `context` is not null.
ConfigCheck CheckConfiguration(const VardenneUpscaleDevice* device,
                               const VardenneUpscaleConfig* config, void** context) noexcept;

// Whether a device's apiVersion is Vulkan 1.2 or later.
constexpr bool MeetsVulkan12(std::uint32_t api_version) {
    return api_version > 0x401FFFu;
}

// The frame rules of `dispatch`, in the sequence they are checked.
enum class FrameCheck {
    Passed,
    NullArgument,   // no context or no frame
    ImagesOrSizes,  // command buffer, sizes, reset flag, images, or an output that is an input
    NotFinite,      // a float of the frame is infinite or NaN
    CameraOrTiming, // motion scale, frame time, exposure or camera out of range
};

// Checks a frame against its context's configuration (`config` null: the context is null).
FrameCheck CheckFrame(const VardenneUpscaleConfig* config,
                      const VardenneUpscaleFrame* frame) noexcept;

} // namespace UpscalePlugin
