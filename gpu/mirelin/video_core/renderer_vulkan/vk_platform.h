// Loader, instance, debug messenger, surface and swapchain creation, and the result check and
// object naming that every Vulkan-side class uses.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "shim/window_system_info.h"

namespace Vulkan {

// A text usable as a template argument: Check<"create buffer">(result).
template <std::size_t N>
struct StringLiteral {
    constexpr StringLiteral(const char (&text)[N]) {
        for (std::size_t i = 0; i < N; ++i) {
            value[i] = text[i];
        }
    }
    constexpr std::string_view View() const {
        return std::string_view{value, N - 1};
    }
    char value[N];
};

// Ends the process through the assertion path unless the result is success.
template <StringLiteral action = "">
void Check(vk::Result result) {
    if (result == vk::Result::eSuccess) [[likely]] {
        return;
    }
    if constexpr (action.View().empty()) {
        LOG_CRITICAL(Debug, "Assertion Failed!\nvk::Result={}", vk::to_string(result));
    } else {
        LOG_CRITICAL(Debug, "Assertion Failed!\nFailed to {}: vk::Result={}", action.View(),
                     vk::to_string(result));
    }
    assert_fail_impl();
}

// Unwraps a result-value pair, ending the process through Check on failure.
template <StringLiteral action = "", typename T>
T Check(vk::ResultValue<T>&& result_value) {
    Check<action>(result_value.result);
    return std::move(result_value.value);
}

namespace Detail {
void SetObjectNameRaw(vk::Device device, vk::ObjectType type, u64 handle, std::string_view name);
}

// Whether objects can be given debug names (the debug-utils entry is loaded): a name that costs
// something to make is made only then.
bool ObjectNamesEnabled();

// Gives a Vulkan object a debug name; a failure is logged at debug level and ignored.
template <typename HandleType>
void SetObjectName(vk::Device device, const HandleType& handle, std::string_view name) {
    using CType = typename HandleType::CType;
    Detail::SetObjectNameRaw(device, HandleType::objectType,
                             reinterpret_cast<u64>(static_cast<CType>(handle)), name);
}

template <typename HandleType, typename Arg, typename... Args>
void SetObjectName(vk::Device device, const HandleType& handle,
                   fmt::format_string<Arg, Args...> format, Arg&& arg, Args&&... args) {
    SetObjectName(device, handle,
                  std::string_view{fmt::format(format, std::forward<Arg>(arg),
                                               std::forward<Args>(args)...)});
}

// Instance extensions requested for a window type, filtered by what the loader offers.
std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type,
                                               bool enable_debug_utils);

// The same choice over a given list of offered extensions; logs each dropped candidate.
std::vector<const char*> SelectInstanceExtensions(
    Frontend::WindowSystemType window_type, bool enable_debug_utils, bool hdr_allowed,
    const std::vector<vk::ExtensionProperties>& offered);

std::vector<const char*> GetInstanceLayers(bool enable_validation);

vk::UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool enable_validation);

vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance);

VKAPI_ATTR VkBool32 VKAPI_CALL DebugUtilsCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT type,
    const VkDebugUtilsMessengerCallbackDataEXT* callback_data, void* user_data);

// Log level a debug message of this severity is written at.
int DebugSeverityToLogLevel(VkDebugUtilsMessageSeverityFlagBitsEXT severity);

vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSystemInfo& window_info);

std::pair<vk::Result, vk::SwapchainKHR> CreateSwapchain(vk::Device device,
                                                        vk::SwapchainCreateInfoKHR create_info,
                                                        bool forbid_exclusive);

// Encoded Vulkan API version of 1.3.0.
inline constexpr u32 RequiredApiVersion = VK_API_VERSION_1_3;

// Stops the process unless the loader's instance version is at least 1.3.0.
void RequireInstanceVersion(u32 version);

} // namespace Vulkan
