// The upscaler providers: plug-ins beside the runtime that can replace the game's temporal
// resolve. A fixed list of three, the loading of the selected one while the instance and the
// device are created (to add the extensions it needs), one probe of every provider, and the
// lines that say what is available and what is used.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "shim/vardenne_upscale.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

struct UpscaleProvider {
    const char* key = nullptr;     // the provider's settings name
    const char* library = nullptr; // file name of its shared library
    const char* symbol = nullptr;  // its export that fills the function table
    bool loaded = false;           // the library is loaded and its table accepted
    bool available = false;        // it passed every probe and may be used
    std::string name;              // display name from the table, or `key`
    std::string version;           // version text from the table, or empty
    // Why it is not loaded or not available; once set, its library is never tried again.
    std::string reason;
    VardenneUpscaleProviderApi api{};
    // What it asked for, recorded only while it is the selected provider.
    std::vector<std::string> instance_extensions;
    std::vector<std::string> device_extensions;
    bool instance_extensions_enabled = false;
    bool device_extensions_enabled = false;
};

// Instance extensions the selected provider needs that the loader offers (`offered`). The names
// point into the provider's library, which stays loaded.
std::vector<const char*>
SelectedProviderInstanceExtensions(std::span<const vk::ExtensionProperties> offered);

// Offers every device extension the selected provider needs to `enable`, which answers whether
// the extension is (now) enabled on the device being created.
void EnableSelectedProviderDeviceExtensions(vk::Instance instance,
                                            vk::PhysicalDevice physical_device,
                                            const std::function<bool(const char*)>& enable);

// Loads and probes every provider once per process, with the first caller's instance, printing
// one line per provider; every call returns the whole list, which stays unchanged afterwards.
std::span<const UpscaleProvider> DetectUpscaleProviders(const Instance& instance);

// The provider that serves the requested upscaler index: the first of `providers` whose key is
// the index's name and that is available; null for "off" and when there is none.
const UpscaleProvider* ChosenProvider(std::span<const UpscaleProvider> providers, int requested);

// The device record a provider's `create` is given: the instance's device, its graphics queue
// and the dispatcher's entry points.
VardenneUpscaleDevice UpscaleDeviceOf(const Instance& instance);

// Prints the line saying which upscaler is used for the requested index; with none requested
// because the settings named an upscaler the runtime does not know, the line names it.
void ReportUpscalerFallback(int requested, std::span<const UpscaleProvider> providers);

} // namespace Vulkan
