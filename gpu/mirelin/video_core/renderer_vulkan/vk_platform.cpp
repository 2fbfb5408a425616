/*
 * Sets up the parts of Vulkan that sit between the window system and the device: instance, debug
 * messenger, surface, swapchain and object names. The functions share the process-wide dispatcher,
 * which fills in two steps: LoadVulkanLoader seeds the global functions, and CreateInstance adds
 * the instance functions at its end. The debug messenger, the surface and object names therefore
 * need CreateInstance to have run first. Extensions and layers are gathered as wish lists and cut
 * down to what is installed, so a missing one is logged instead of failing instance creation. A
 * missing loader, too old a version or a failed surface counts as fatal, while a swapchain failure
 * goes back to the caller.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/ranges.h>

#include "video_core/renderer_vulkan/vk_settings.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_platform_xlib.h"
#include "video_core/renderer_vulkan/vk_upscale_provider.h"

// The one process-wide dynamic dispatcher.
VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

namespace Vulkan {

namespace {

// Used both to request the layer and as the layer name in its settings; the two must match or the
// settings do not reach the layer.
constexpr const char* ValidationLayerName = "VK_LAYER_KHRONOS_validation";
constexpr const char* LayerSettingsExtensionName = "VK_EXT_layer_settings";

// Versions are packed with the major number from bit 22 and the minor in the ten bits from bit 12.
// Version 1.3.0 is 4206592: shifted by 22 it gives 1, shifted by 12 it gives 1027, and the mask
// leaves 3.
u32 ApiMajor(u32 version) {
    return version >> 22;
}
u32 ApiMinor(u32 version) {
    return (version >> 12) & 0x3FF;
}

// Loads the Vulkan loader once per process and seeds the dispatcher with its global functions.
// The loader stays loaded until the process ends.
void LoadVulkanLoader() {
    static std::once_flag once;
    // A second thread arriving here waits until the first has finished, so each caller returns
    // with the global functions in place. Later calls leave the dispatcher alone.
    std::call_once(once, [] {
        // Static because the destructor closes the library, which would leave the dispatcher's
        // function pointers dangling.
        static vk::DynamicLoader loader;
        if (!loader.success()) {
            LOG_CRITICAL(Render_Vulkan, "Failed to load the Vulkan loader library");
            UNREACHABLE();
        }
        auto get_instance_proc_addr =
            loader.getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
        if (!get_instance_proc_addr) {
            LOG_CRITICAL(Render_Vulkan, "The Vulkan loader library has no vkGetInstanceProcAddr");
            UNREACHABLE();
        }
        VULKAN_HPP_DEFAULT_DISPATCHER.init(get_instance_proc_addr);
    });
}

// Compares the text exactly, since the same name can sit at different addresses. An empty list
// offers nothing.
bool Offers(const std::vector<vk::ExtensionProperties>& offered, const char* name) {
    return std::ranges::any_of(offered, [name](const vk::ExtensionProperties& p) {
        return std::strcmp(p.extensionName, name) == 0;
    });
}

} // namespace

// Builds the wish list first and filters it against `offered` at the end. On X11 with debug utils
// wanted, HDR off and only the two surface extensions offered, three candidates shrink to
// VK_KHR_xlib_surface and VK_KHR_surface. The returned pointers are string literals, so they stay
// valid after `offered` is gone.
std::vector<const char*> SelectInstanceExtensions(
    Frontend::WindowSystemType window_type, bool enable_debug_utils, bool hdr_allowed,
    const std::vector<vk::ExtensionProperties>& offered) {
    std::vector<const char*> extensions;
    if (window_type == Frontend::WindowSystemType::Headless) {
        // No window, but the swapchain extension every device enables depends on this one.
        extensions.push_back("VK_KHR_surface");
    } else {
        switch (window_type) {
        case Frontend::WindowSystemType::Windows:
            extensions.push_back("VK_KHR_win32_surface");
            // VK_EXT_full_screen_exclusive, whose structure CreateSwapchain can chain, depends on
            // this extension.
            extensions.push_back("VK_KHR_get_surface_capabilities2");
            break;
        case Frontend::WindowSystemType::X11:
            extensions.push_back("VK_KHR_xlib_surface");
            break;
        default:
            // Not fatal yet: the list still gets VK_KHR_surface, and it is CreateSurface that
            // stops for such a window type.
            LOG_ERROR(Render_Vulkan, "Presentation not supported on this platform");
            break;
        }
        extensions.push_back("VK_KHR_surface");
    }
    if (hdr_allowed) {
        // Lets surfaces report colour spaces beyond the standard sRGB one, which HDR output needs.
        extensions.push_back("VK_EXT_swapchain_colorspace");
    }
    if (enable_debug_utils) {
        extensions.push_back("VK_EXT_debug_utils");
    }
    // Instance creation fails as a whole when one requested extension is absent, so unavailable
    // names are removed here.
    std::erase_if(extensions, [&offered](const char* name) {
        if (Offers(offered, name)) {
            return false;
        }
        LOG_INFO(Render_Vulkan, "Candidate instance extension {} is not available", name);
        return true;
    });
    return extensions;
}

std::vector<const char*> GetInstanceExtensions(Frontend::WindowSystemType window_type,
                                               bool enable_debug_utils) {
    // The enumeration below goes through the dispatcher, whose pointers are null until the loader
    // is in.
    LoadVulkanLoader();
    auto [result, offered] = vk::enumerateInstanceExtensionProperties();
    if (result != vk::Result::eSuccess || offered.empty()) {
        LOG_ERROR(Render_Vulkan, "Failed to query extension properties: {}",
                  vk::to_string(result));
        return {};
    }
    return SelectInstanceExtensions(window_type, enable_debug_utils,
                                    EmulatorSettingsImpl::IsHdrAllowed(), offered);
}

void RequireInstanceVersion(u32 version) {
    // The major number sits in the higher bits, so a plain integer comparison orders versions:
    // 1.2.300 packs to less than 1.3.0. The 1 and 3 in the message are written by hand and have to
    // change together with RequiredApiVersion.
    ASSERT_MSG(version >= RequiredApiVersion,
               "Vulkan {}.{} is required, but only {}.{} is supported by instance!", 1, 3,
               ApiMajor(version), ApiMinor(version));
}

// Returns the layers that are both wanted and installed. An absent validation layer is dropped
// with an error, because requesting it anyway would make instance creation fail.
std::vector<const char*> GetInstanceLayers(bool enable_validation) {
    LoadVulkanLoader();
    auto [result, layers] = vk::enumerateInstanceLayerProperties();
    if (result != vk::Result::eSuccess || layers.empty()) {
        LOG_ERROR(Render_Vulkan, "Failed to query layer properties: {}", vk::to_string(result));
        return {};
    }
    std::vector<const char*> candidates;
    if (enable_validation) {
        candidates.push_back(ValidationLayerName);
    }
    std::erase_if(candidates, [&layers](const char* name) {
        const bool installed = std::ranges::any_of(layers, [name](const vk::LayerProperties& p) {
            return std::strcmp(p.layerName, name) == 0;
        });
        if (!installed) {
            LOG_ERROR(Render_Vulkan, "Requested layer {} is not available", name);
        }
        return !installed;
    });
    return candidates;
}

vk::UniqueInstance CreateInstance(Frontend::WindowSystemType window_type, bool enable_validation) {
    LOG_INFO(Render_Vulkan, "Creating vulkan instance");
    LoadVulkanLoader();

    u32 available_version = VK_API_VERSION_1_0;
    // Vulkan 1.0 loaders lack this function and leave the pointer null. The version then stays at
    // 1.0 for the check below.
    if (VULKAN_HPP_DEFAULT_DISPATCHER.vkEnumerateInstanceVersion) {
        auto [result, version] = vk::enumerateInstanceVersion();
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to query Vulkan API version: {}",
                   vk::to_string(result));
        available_version = version;
    }
    RequireInstanceVersion(available_version);

    const std::vector<const char*> layers = GetInstanceLayers(enable_validation);
    // Debug utils are requested even without validation, so messages and object names can work
    // without the layer.
    std::vector<const char*> extensions = GetInstanceExtensions(window_type, true);

    // Layer settings are chained only when a layer we enable understands them.
    bool layer_settings_offered = false;
    // An extension supplied by a layer may be absent from the general list, so it is looked up per
    // layer and added after the filtering. Without validation there are no layers, the loop does
    // not run and no settings are chained.
    for (const char* layer : layers) {
        auto [result, layer_extensions] =
            vk::enumerateInstanceExtensionProperties(std::string{layer});
        if (result != vk::Result::eSuccess) {
            LOG_ERROR(Render_Vulkan, "Failed to query extension properties of {}: {}", layer,
                      vk::to_string(result));
            // An empty list makes the check below treat the layer as having no settings support.
            layer_extensions.clear();
        }
        if (VARDENNE_HAS_EXT_LAYER_SETTINGS && Offers(layer_extensions, LayerSettingsExtensionName)) {
            layer_settings_offered = true;
        } else {
            LOG_ERROR(Render_Vulkan, "Settings for layer {} not available.", layer);
        }
    }
    if (layer_settings_offered) {
        extensions.push_back(LayerSettingsExtensionName);
    }

    // Extensions the selected upscaler provider needs.
    if (auto [result, all_extensions] = vk::enumerateInstanceExtensionProperties();
        result == vk::Result::eSuccess) {
        for (const char* name : SelectedProviderInstanceExtensions(all_extensions)) {
            // The provider may ask for a name already in the list, so each is added once. Only the
            // pointer is kept: the text must outlive `all_extensions` and last until the instance
            // is created.
            const bool present = std::ranges::any_of(
                extensions, [name](const char* e) { return std::strcmp(e, name) == 0; });
            if (!present) {
                extensions.push_back(name);
            }
        }
    }

    LOG_INFO(Render_Vulkan, "Enabled instance extensions: {}", fmt::join(extensions, ", "));
    LOG_INFO(Render_Vulkan, "Enabled instance layers: {}", fmt::join(layers, ", "));

    const vk::ApplicationInfo application_info{
        .pApplicationName = "Mirelin",
        .applicationVersion = VK_MAKE_API_VERSION(0, 1, 0, 0),
        .pEngineName = "Mirelin Vulkan",
        .engineVersion = VK_MAKE_API_VERSION(0, 1, 0, 0),
        .apiVersion = available_version,
    };
    // Holds raw pointers into `layers` and `extensions`. Adding to either after this point could
    // reallocate it and leave the pointer stale.
    vk::InstanceCreateInfo create_info{
        .pApplicationInfo = &application_info,
        .enabledLayerCount = static_cast<u32>(layers.size()),
        .ppEnabledLayerNames = layers.data(),
        .enabledExtensionCount = static_cast<u32>(extensions.size()),
        .ppEnabledExtensionNames = extensions.data(),
    };

#if VARDENNE_HAS_EXT_LAYER_SETTINGS
    // The settings store the addresses of these values, so they must stay in scope until
    // createInstanceUnique has returned.
    const vk::Bool32 enabled = VK_TRUE;
    const vk::Bool32 disabled = VK_FALSE;
    // One user setting drives both synchronization entries below, so they switch together.
    const vk::Bool32 sync = EmulatorSettingsImpl::IsVkValidationSyncEnabled() ? VK_TRUE : VK_FALSE;
    // The crash-diagnostic layer is never enabled by us; its output folder becomes the user log
    // folder once the user data paths exist.
    const char* crash_diagnostic_path_text = "";
    // Each setting carries a single value, and `value` points at it. For a string that means the
    // address of the `const char*`, not the text itself.
    const auto setting = [](const char* layer, const char* name, vk::LayerSettingTypeEXT type,
                            const void* value) {
        return vk::LayerSettingEXT{layer, name, type, 1, value};
    };
    using Type = vk::LayerSettingTypeEXT;
    // The size must match the number of entries: settingCount comes from it, and a spare slot
    // would be passed on with null names.
    const std::array<vk::LayerSettingEXT, 12> layer_settings{
        setting(ValidationLayerName, "validate_core", Type::eBool32, &enabled),
        setting(ValidationLayerName, "validate_sync", Type::eBool32, &sync),
        setting(ValidationLayerName, "syncval_submit_time_validation", Type::eBool32, &sync),
        setting(ValidationLayerName, "gpuav_enable", Type::eBool32, &disabled),
        setting(ValidationLayerName, "gpuav_descriptor_checks", Type::eBool32, &disabled),
        setting(ValidationLayerName, "gpuav_buffers_validation", Type::eBool32, &disabled),
        setting(ValidationLayerName, "gpuav_indirect_draws_buffers", Type::eBool32, &disabled),
        setting(ValidationLayerName, "gpuav_indirect_dispatches_buffers", Type::eBool32,
                &disabled),
        setting(ValidationLayerName, "gpuav_indirect_trace_rays_buffers", Type::eBool32,
                &disabled),
        setting(ValidationLayerName, "gpuav_buffer_copies", Type::eBool32, &disabled),
        setting("lunarg_crash_diagnostic", "output_path", Type::eString,
                &crash_diagnostic_path_text),
        setting("lunarg_crash_diagnostic", "sync_after_commands", Type::eBool32, &enabled),
    };
    const vk::LayerSettingsCreateInfoEXT layer_settings_info{
        .settingCount = static_cast<u32>(layer_settings.size()),
        .pSettings = layer_settings.data(),
    };
    if (layer_settings_offered) {
        create_info.pNext = &layer_settings_info;
    }
#endif

    auto [result, instance] = vk::createInstanceUnique(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create instance: {}",
               vk::to_string(result));
    // Loads the functions that need an instance, including the vkDestroyInstance the unique handle
    // calls later.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*instance);
    // A structured binding is not moved implicitly on return, and the unique handle cannot be
    // copied.
    return std::move(instance);
}

// Ranks messages below their Vulkan severity except for errors: warnings log as info, while info
// and verbose log as debug.
int DebugSeverityToLogLevel(VkDebugUtilsMessageSeverityFlagBitsEXT severity) {
    switch (severity) {
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT:
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT:
        return spdlog::level::debug;
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT:
        return spdlog::level::info;
    case VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT:
        return spdlog::level::err;
    default:
        return spdlog::level::info;
    }
}

// Vulkan calls this on the thread whose call raised the message. The name and text are replaced
// when null, since formatting a null C string is an error. Returning VK_FALSE lets the call that
// raised the message go on; VK_TRUE would ask for it to be aborted.
VKAPI_ATTR VkBool32 VKAPI_CALL DebugUtilsCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT type,
    const VkDebugUtilsMessengerCallbackDataEXT* callback_data, void* user_data) {
    const int level = DebugSeverityToLogLevel(severity);
    const char* id_name =
        callback_data && callback_data->pMessageIdName ? callback_data->pMessageIdName : "<null>";
    const char* message =
        callback_data && callback_data->pMessage ? callback_data->pMessage : "<null>";
    GPU_LOG_AT(level, Render_Vulkan, "{}: {}", id_name, message);
    return VK_FALSE;
}

// Needs an instance created with VK_EXT_debug_utils, after CreateInstance has loaded its
// functions. The returned messenger must be destroyed before that instance. It subscribes to all
// four severities and leaves the filtering to the log level.
vk::UniqueDebugUtilsMessengerEXT CreateDebugCallback(vk::Instance instance) {
    using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
    using Type = vk::DebugUtilsMessageTypeFlagBitsEXT;
    const vk::DebugUtilsMessengerCreateInfoEXT create_info{
        .messageSeverity =
            Severity::eVerbose | Severity::eInfo | Severity::eWarning | Severity::eError,
        .messageType = Type::eGeneral | Type::eValidation | Type::ePerformance,
        .pfnUserCallback = DebugUtilsCallback,
        .pUserData = nullptr,
    };
    auto [result, messenger] = instance.createDebugUtilsMessengerEXTUnique(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create debug callback: {}",
               vk::to_string(result));
    return std::move(messenger);
}

// Returns a plain handle that the caller must destroy before the instance. A type with no case in
// this build, such as Headless or Windows outside a Windows build, leaves `surface` null and ends
// at the fatal check below.
vk::SurfaceKHR CreateSurface(vk::Instance instance, const Frontend::WindowSystemInfo& window_info) {
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    switch (window_info.type) {
#ifdef _WIN32
    case Frontend::WindowSystemType::Windows: {
        const vk::Win32SurfaceCreateInfoKHR create_info{
            .hinstance = nullptr,
            .hwnd = static_cast<HWND>(window_info.render_surface),
        };
        auto [result, win32_surface] = instance.createWin32SurfaceKHR(create_info);
        if (result != vk::Result::eSuccess) {
            LOG_CRITICAL(Render_Vulkan, "Failed to initialize Win32 surface");
            UNREACHABLE();
        }
        surface = win32_surface;
        break;
    }
#endif
    case Frontend::WindowSystemType::X11: {
        // The handle comes back through the last argument and the result as the C enum, hence the
        // cast before it can be printed.
        const VkResult result = CreateXlibSurface(
            static_cast<VkInstance>(instance), VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr,
            window_info.display_connection, window_info.render_surface, &surface);
        if (result != VK_SUCCESS) {
            LOG_CRITICAL(Render_Vulkan, "Failed to initialize Xlib surface: {}",
                         vk::to_string(static_cast<vk::Result>(result)));
            UNREACHABLE();
        }
        break;
    }
    default:
        break;
    }
    if (surface == VK_NULL_HANDLE) {
        LOG_CRITICAL(Render_Vulkan, "Presentation not supported on this platform");
        UNREACHABLE();
    }
    return vk::SurfaceKHR{surface};
}

// Hands the result back unasserted, so the caller decides how to react. `create_info` is a copy,
// so changing its chain does not touch the caller's structure.
std::pair<vk::Result, vk::SwapchainKHR> CreateSwapchain(vk::Device device,
                                                        vk::SwapchainCreateInfoKHR create_info,
                                                        bool forbid_exclusive) {
#if VARDENNE_HAS_EXT_FULL_SCREEN_EXCLUSIVE
    // Declared outside the `if` so that it is still alive when the swapchain is created.
    const vk::SurfaceFullScreenExclusiveInfoEXT exclusive_info{
        .fullScreenExclusive = vk::FullScreenExclusiveEXT::eDisallowed,
    };
    if (forbid_exclusive) {
        // Replaces any pNext chain the caller passed in. Without the full-screen header support
        // this step is compiled out and `forbid_exclusive` has no effect.
        create_info.pNext = &exclusive_info;
    }
#endif
    vk::SwapchainKHR swapchain;
    const vk::Result result = device.createSwapchainKHR(&create_info, nullptr, &swapchain);
    return {result, swapchain};
}

namespace Detail {
void SetObjectNameRaw(vk::Device device, vk::ObjectType type, u64 handle, std::string_view name) {
    if (!ObjectNamesEnabled()) {
        return;
    }
    // Vulkan expects a null-terminated name, which a string_view does not promise, so the text is
    // copied first.
    const std::string owned_name{name};
    const vk::DebugUtilsObjectNameInfoEXT name_info{
        .objectType = type,
        .objectHandle = handle,
        .pObjectName = owned_name.c_str(),
    };
    const vk::Result result = device.setDebugUtilsObjectNameEXT(name_info);
    if (result != vk::Result::eSuccess) {
        // Names only help debugging, so a failure is noted and the object stays usable.
        LOG_DEBUG(Render_Vulkan, "Could not set object debug name: {}", vk::to_string(result));
    }
}
} // namespace Detail

bool ObjectNamesEnabled() {
    // The pointer is null before CreateInstance loads the instance functions, and also when debug
    // utils were not enabled, so naming turns into a no-op in both cases.
    return VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT != nullptr;
}

} // namespace Vulkan
