/*
 * Checks the arguments a host hands to an upscaling plug-in and turns the outcome into a status, a
 * message or a named failed rule. Nothing here calls Vulkan or keeps state between calls.
 * CheckConfiguration guards creation and CheckFrame guards each dispatch. Both stop at the first
 * broken rule, so the order of the tests decides which failure a caller sees, and null pointers
 * are ruled out before anything is read through them.
 */
#include "upscale_plugin.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace UpscalePlugin {

void WriteMessage(char* error, std::size_t error_size, const char* text) noexcept {
    if (error != nullptr && error_size != 0) {
        // The text goes through "%s", so a percent sign in a message is printed and not taken as a
        // conversion.
        std::snprintf(error, error_size, "%s", text);
    }
}

VardenneUpscaleStatus Report(VardenneUpscaleStatus status, const char* text, char* error,
                             std::size_t error_size) noexcept {
    WriteMessage(error, error_size, text);
    return status;
}

VardenneUpscaleStatus FillApi(std::uint32_t abi_version, VardenneUpscaleProviderApi* out,
                              const VardenneUpscaleProviderApi& table) noexcept {
    if (out == nullptr) {
        return VARDENNE_UPSCALE_INVALID_ARGUMENT;
    }
    // Clearing comes before the version test, so a refused caller finds null entries instead of
    // whatever its memory held.
    std::memset(static_cast<void*>(out), 0, sizeof(*out));
    if (abi_version != VARDENNE_UPSCALE_ABI_VERSION) {
        return VARDENNE_UPSCALE_UNSUPPORTED;
    }
    *out = table;
    out->abi_version = VARDENNE_UPSCALE_ABI_VERSION;
    return VARDENNE_UPSCALE_OK;
}

VardenneUpscaleStatus NoInstanceExtensions(std::uint32_t* count, const char* const** names,
                                           char* error, std::size_t error_size) noexcept {
    if (count != nullptr) {
        *count = 0;
    }
    if (names != nullptr) {
        *names = nullptr;
    }
    if (count == nullptr || names == nullptr) {
        return Report(VARDENNE_UPSCALE_INVALID_ARGUMENT, "Extension output is null", error,
                      error_size);
    }
    return Report(VARDENNE_UPSCALE_OK, "", error, error_size);
}

ConfigCheck CheckConfiguration(const VardenneUpscaleDevice* device,
                               const VardenneUpscaleConfig* config, void** context) noexcept {
    if (context != nullptr) {
        *context = nullptr;
    }
    if (device == nullptr || config == nullptr || context == nullptr) {
        return ConfigCheck::NullArgument;
    }
    const VardenneUpscaleConfig& c = *config;
    // A zero `output_height` needs no test of its own: `max_render_height` is at least 1 here, and
    // 1 > 0 already fails. Render sizes equal to the output pass. The flag limit admits the four
    // lowest bits, so 15 passes and 16 does not.
    if (c.max_render_width == 0 || c.max_render_height == 0 || c.output_width == 0 ||
        c.max_render_width > c.output_width || c.max_render_height > c.output_height ||
        c.flags >= 16) {
        return ConfigCheck::Dimensions;
    }
    const VardenneUpscaleDevice& d = *device;
    if (d.instance == VK_NULL_HANDLE || d.physical_device == VK_NULL_HANDLE ||
        d.device == VK_NULL_HANDLE || d.graphics_queue == VK_NULL_HANDLE ||
        d.get_instance_proc_addr == nullptr || d.get_device_proc_addr == nullptr) {
        return ConfigCheck::Handles;
    }
    if (d.shader_storage_image_write_without_format_enabled != 1) {
        return ConfigCheck::StorageWriteWithoutFormat;
    }
    return ConfigCheck::Passed;
}

namespace {

// An input image of the frame: sampled, in the shader-read layout, in `format`, covering the
// render size and no larger than the largest render size.
bool ValidInput(const VardenneUpscaleImage& image, VkFormat format,
                const VardenneUpscaleFrame& frame, const VardenneUpscaleConfig& config) {
    return image.image != VK_NULL_HANDLE && image.view != VK_NULL_HANDLE &&
           image.format == format && image.width >= frame.render_width &&
           image.width <= config.max_render_width && image.height >= frame.render_height &&
           image.height <= config.max_render_height &&
           (image.usage & VK_IMAGE_USAGE_SAMPLED_BIT) != 0 &&
           image.layout == VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// Unlike an input, which may be anywhere between the frame's render size and the configured
// maximum, the output must match the configured size exactly. It is written as a storage image,
// hence the storage usage and the general layout.
bool ValidOutput(const VardenneUpscaleImage& image, const VardenneUpscaleConfig& config) {
    return image.image != VK_NULL_HANDLE && image.view != VK_NULL_HANDLE &&
           image.format == VK_FORMAT_R16G16B16A16_SFLOAT && image.width == config.output_width &&
           image.height == config.output_height &&
           (image.usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0 &&
           image.layout == VK_IMAGE_LAYOUT_GENERAL;
}

} // namespace

FrameCheck CheckFrame(const VardenneUpscaleConfig* config,
                      const VardenneUpscaleFrame* frame) noexcept {
    if (config == nullptr || frame == nullptr) {
        return FrameCheck::NullArgument;
    }
    const VardenneUpscaleConfig& c = *config;
    const VardenneUpscaleFrame& f = *frame;
    const bool frame_valid = f.command_buffer != VK_NULL_HANDLE && f.render_width != 0 &&
                             f.render_height != 0 && f.render_width <= c.max_render_width &&
                             f.render_height <= c.max_render_height && f.reset_history <= 1;
    // The output is compared by image handle and not by view, so a second view of an input image
    // is refused too.
    if (!frame_valid || !ValidInput(f.color, VK_FORMAT_R16G16B16A16_SFLOAT, f, c) ||
        !ValidInput(f.depth, VK_FORMAT_R32_SFLOAT, f, c) ||
        !ValidInput(f.motion, VK_FORMAT_R16G16_SFLOAT, f, c) || !ValidOutput(f.output, c) ||
        f.output.image == f.color.image || f.output.image == f.depth.image ||
        f.output.image == f.motion.image) {
        return FrameCheck::ImagesOrSizes;
    }
    // This runs before the range tests because an infinite value would satisfy tests such as `>
    // 0`. An infinite `camera_far` is refused even with the infinite-depth flag.
    for (const float value : {f.jitter_x, f.jitter_y, f.motion_scale_x, f.motion_scale_y,
                              f.frame_time_ms, f.pre_exposure, f.camera_near, f.camera_far,
                              f.vertical_fov}) {
        if (!std::isfinite(value)) {
            return FrameCheck::NotFinite;
        }
    }
    const bool infinite_far = (c.flags & VARDENNE_UPSCALE_DEPTH_INFINITE) != 0;
    // Motion scales may be negative, but not zero. With near 0.1 and far 0, the frame passes under
    // the infinite-depth flag; without it, 0.1 < 0 is false and the frame is refused.
    if (f.motion_scale_x == 0.0f || f.motion_scale_y == 0.0f || !(f.frame_time_ms > 0.0f) ||
        !(f.pre_exposure > 0.0f) || !(f.camera_near > 0.0f) || !(f.camera_far >= 0.0f) ||
        !(f.vertical_fov > 0.0f) || !(f.vertical_fov < 3.1415927f) ||
        (!infinite_far && !(f.camera_near < f.camera_far))) {
        return FrameCheck::CameraOrTiming;
    }
    return FrameCheck::Passed;
}

} // namespace UpscalePlugin
