/*
 * Keeps a process-wide list of upscaler plug-ins, loads them from beside the runtime and decides
 * which can run on the current GPU. While the instance and then the device are created, the
 * selected plug-in is loaded early and asked for its Vulkan extensions, and its record notes
 * whether they were all granted. Detection later loads whatever is still unloaded and probes each
 * loaded plug-in against those notes, leaving it either available or with a reason. Choosing a
 * provider and printing the report lines only read that result, so they have to come after
 * detection. The records are shared state without a lock.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/printable.h"
#include "common/detail.h"
#include "common/shared_library.h"
#include "shim/ps4_settings.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_upscale_provider.h"

namespace Vulkan {

namespace {

// Passed to the plug-in's export and compared with the version it writes back, so both sides have
// to agree on it.
constexpr u32 AbiVersion = VARDENNE_UPSCALE_ABI_VERSION;

// Every listing call gets a zeroed message buffer of this size.
using Message = std::array<char, 256>;

// The list, built on first use and destroyed at process exit. Records are changed only during
// start-up, on the thread that creates the instance, the device and the presenter.
std::array<UpscaleProvider, 3>& Providers() {
    // Two entries share one symbol name; that works because the symbol is looked up in the handle
    // of each entry's own library.
    static std::array<UpscaleProvider, 3> providers{{
        {.key = "fsr3",
         .library = COMMON_SHARED_LIBRARY_NAME("vardenne_fsr3"),
         .symbol = "vardenne_fsr_get_api"},
        {.key = "fsr4",
         .library = COMMON_SHARED_LIBRARY_NAME("vardenne_fsr4"),
         .symbol = "vardenne_fsr_get_api"},
        {.key = "dlss",
         .library = COMMON_SHARED_LIBRARY_NAME("vardenne_dlss"),
         .symbol = "vardenne_dlss_get_api"},
    }};
    return providers;
}

// Set once every provider has been probed: from then on the records no longer change, though
// instances and devices created later still get the selected provider's extensions.
bool probed = false;

// Taking the range as a template lets one lookup serve both forms of the list: the mutable array
// gives a pointer Load can write through, the const span a pointer to const.
template <typename Range>
auto* FindByKey(Range& providers, std::string_view key) {
    const auto it = std::ranges::find_if(
        providers, [key](const UpscaleProvider& p) { return std::string_view{p.key} == key; });
    // The pointer refers to the element inside the range, so it lives as long as the list behind
    // it; an unknown key gives null.
    return it == std::ranges::end(providers) ? nullptr : &*it;
}

// Why a provider whose library this installation does not have is unavailable.
std::string AbsentReason(const UpscaleProvider& provider) {
    return fmt::format("{} is not next to the runtime", provider.library);
}

// Whether the provider's library is beside the runtime (it may still be unavailable on this GPU,
// which its own line says).
bool Beside(const UpscaleProvider& provider) {
    // Absence is recognised by comparing the text, so Load has to build that refusal with
    // AbsentReason too. A provider that has not been tried yet has an empty reason and counts as
    // beside, which makes the answer meaningful only after detection.
    return provider.loaded || provider.reason != AbsentReason(provider);
}

// Whether an upscaler name can be chosen here: "off", or a provider whose library is beside the
// runtime.
bool Choosable(std::span<const UpscaleProvider> providers, int upscaler) {
    // "Off" needs no library, so it is accepted before the lookup, which would find no provider
    // for it.
    if (upscaler == Ps4Settings::UpscalerOff) {
        return true;
    }
    const UpscaleProvider* provider = FindByKey(providers, Ps4Settings::UpscalerName(upscaler));
    return provider != nullptr && Beside(*provider);
}

// The upscalers whose plug-ins are beside the runtime, and which of them run here: what a player
// needs of the providers' own lines, which the log file keeps.
std::string UpscalersHere(std::span<const UpscaleProvider> providers) {
    // With fsr3 available, dlss loaded but refused by its probe and fsr4 absent, the result is
    // "upscalers here: fsr3; dlss cannot run here". Absent libraries are left out altogether.
    std::string usable;
    std::string unusable;
    for (const UpscaleProvider& provider : providers) {
        if (Beside(provider)) {
            std::string& list = provider.available ? usable : unusable;
            list += list.empty() ? "" : ", ";
            list += provider.key;
        }
    }
    if (usable.empty() && unusable.empty()) {
        return "no upscaler plug-in here";
    }
    std::string text = usable.empty() ? "no upscaler runs here" : "upscalers here: " + usable;
    return unusable.empty() ? text : text + "; " + unusable + " cannot run here";
}

// Settings values are shown escaped and cut: the name read from a file or the environment may
// hold line breaks, escape sequences or thousands of characters.
constexpr std::size_t ShownNameLimit = 64;

// Loads the library and fetches its function table, at most once per provider: the outcome is kept
// as either `loaded` or a reason, and later calls answer from that. It does not decide whether the
// provider can run on this GPU; Probe does.
bool Load(UpscaleProvider& provider) {
    // Tested before the reason, because Probe may leave a reason on a provider that did load, and
    // such a provider still has to answer true here.
    if (provider.loaded) {
        return true;
    }
    if (!provider.reason.empty()) {
        return false;
    }
    // Stores the reason and yields false, so that no failing path can return without leaving one;
    // an empty reason would make the next call try again.
    const auto refuse = [&provider](std::string reason) {
        provider.reason = std::move(reason);
        return false;
    };
    std::string path;
    std::string error;
    if (!Common::PathBesideProgram(provider.library, path, error)) {
        return refuse(fmt::format("{} failed to load ({})", provider.library, error));
    }
    // Only a file known to be missing gets the absent text. One whose presence cannot be
    // determined gets another reason, so Beside still counts it and the player is told about it.
    switch (Common::CheckPathPresence(path, error)) {
    case Common::PathPresence::Present:
        break;
    case Common::PathPresence::Absent:
        return refuse(AbsentReason(provider));
    case Common::PathPresence::Unknown:
        return refuse(fmt::format("{} cannot be checked ({})", provider.library, error));
    }
    // The handle is not stored and the library is not unloaded here: the function table and the
    // extension names point into it.
    void* library = Common::LoadSharedLibrary(path, error);
    if (library == nullptr) {
        return refuse(fmt::format("{} failed to load ({})", provider.library, error));
    }
    const auto get_api = reinterpret_cast<VardenneUpscaleGetApi>(
        Common::FindSharedLibrarySymbol(library, provider.symbol));
    if (get_api == nullptr) {
        return refuse(fmt::format("{} does not export {}", provider.library, provider.symbol));
    }
    // A table without the three context entry points could not be used by the temporal-resolve
    // replacement: it does not implement the interface either.
    const VardenneUpscaleProviderApi& api = provider.api;
    // The export writes straight into the record, and `api` refers to that same table, so the call
    // has to stay first in this chain for the checks behind it to see the filled values. A refused
    // table may remain partly filled; `loaded` stays false and keeps callers away from it.
    if (get_api(AbiVersion, &provider.api) != VARDENNE_UPSCALE_OK ||
        api.abi_version != AbiVersion || api.create == nullptr || api.dispatch == nullptr ||
        api.destroy == nullptr) {
        return refuse(fmt::format("provider does not implement ABI {}", AbiVersion));
    }
    // Both texts are optional in the table; a null one is replaced before it can reach the
    // std::string assignment.
    provider.name = api.name != nullptr ? api.name : provider.key;
    provider.version = api.version != nullptr ? api.version : "";
    provider.loaded = true;
    return true;
}

// The requested provider, loaded on demand; null for "off", for a name without a provider and for
// a failed load. Unlike ChosenProvider it does not ask for `available`, which is not known yet
// while the instance and the device are being created.
UpscaleProvider* Selected() {
    const int requested = Ps4Settings::Get().requested_upscaler.load();
    if (requested == Ps4Settings::UpscalerOff) {
        return nullptr;
    }
    UpscaleProvider* provider = FindByKey(Providers(), Ps4Settings::UpscalerName(requested));
    return provider != nullptr && Load(*provider) ? provider : nullptr;
}

// What one of the table's listing entries answered: its names, or why they cannot be used.
struct Listing {
    // Tells a plug-in that needs no extensions (true, no names) from one whose listing failed
    // (false, with a message).
    bool listed = false;
    std::vector<const char*> names;
    std::string message;
};

// A count with no names, or with a null name among them, is a failed listing, never read.
Listing ReadListing(VardenneUpscaleStatus status, u32 count, const char* const* names,
                    Message& message) {
    // The plug-in may have filled all 256 characters; the forced terminator keeps the reads as a C
    // string inside the buffer.
    message.back() = '\0';
    Listing listing;
    if (status != VARDENNE_UPSCALE_OK) {
        listing.message = message.data();
        return listing;
    }
    // A null array is accepted together with a count of 0, which is a valid empty listing.
    if (count > 0 && names == nullptr) {
        listing.message = fmt::format("it reported {} extensions without their names", count);
        return listing;
    }
    for (u32 i = 0; i < count; ++i) {
        if (names[i] == nullptr) {
            // Positions are shown from 1: a null at index 1 of 3 reads "name 2 of the 3 it
            // reported is null". The names gathered before it are dropped, so a failed listing
            // carries none.
            listing.message = fmt::format("name {} of the {} it reported is null", i + 1, count);
            listing.names.clear();
            return listing;
        }
        listing.names.push_back(names[i]);
    }
    listing.listed = true;
    return listing;
}

// The table entry is optional, so callers check it for null first. Count and names start empty, so
// a plug-in that reports success without writing them yields an empty listing.
Listing ListInstanceExtensions(const UpscaleProvider& provider, Message& message) {
    u32 count = 0;
    const char* const* names = nullptr;
    const VardenneUpscaleStatus status =
        provider.api.required_instance_extensions(&count, &names, message.data(), message.size());
    return ReadListing(status, count, names, message);
}

Listing ListDeviceExtensions(const UpscaleProvider& provider, vk::Instance instance,
                             vk::PhysicalDevice physical_device, Message& message) {
    u32 count = 0;
    const char* const* names = nullptr;
    const VardenneUpscaleStatus status = provider.api.required_device_extensions(
        static_cast<VkInstance>(instance), static_cast<VkPhysicalDevice>(physical_device), &count,
        &names, message.data(), message.size());
    return ReadListing(status, count, names, message);
}

// The probes after loading; a failure leaves its reason.
void Probe(UpscaleProvider& provider, const Instance& instance) {
    Message message{};
    // A missing entry means the plug-in states no requirement, and the check is passed.
    if (provider.api.required_instance_extensions != nullptr) {
        const Listing listing = ListInstanceExtensions(provider, message);
        if (!listing.listed) {
            provider.reason = "cannot list its instance extensions: " + listing.message;
            return;
        }
        // The names are recorded only for the provider selected when the instance was created. An
        // empty record is therefore read as not having been selected then, and a filled one as
        // having asked without getting everything.
        if (!listing.names.empty() && !provider.instance_extensions_enabled) {
            provider.reason =
                provider.instance_extensions.empty()
                    ? "needs Vulkan instance extensions, which are enabled only when it is the "
                      "selected upscaler"
                    : "the Vulkan instance does not offer every extension it needs";
            return;
        }
    }
    if (provider.api.required_device_extensions != nullptr) {
        const Listing listing = ListDeviceExtensions(provider, instance.GetInstance(),
                                                     instance.GetPhysicalDevice(), message);
        if (!listing.listed) {
            provider.reason = "cannot list its device extensions: " + listing.message;
            return;
        }
        // Extensions cannot be added to an existing device, so missing ones end the probe. The
        // reason goes through every name and says whether the GPU offers it, which separates a
        // provider that would work once selected from one this GPU cannot run.
        if (!listing.names.empty() && !provider.device_extensions_enabled) {
            const std::span<const std::string> offered = instance.GetAvailableExtensions();
            std::string reason = "needs device extensions ";
            for (std::size_t i = 0; i < listing.names.size(); ++i) {
                const std::string_view name = listing.names[i];
                const bool is_offered = std::ranges::find(offered, name) != offered.end();
                reason += i == 0 ? "" : ", ";
                reason += name;
                reason += is_offered ? " (offered, enabled only when it is the selected upscaler)"
                                     : " (not offered by the GPU)";
            }
            provider.reason = std::move(reason);
            return;
        }
    }
    // Reached only when no extension requirement stands in the way; this last check decides
    // between `available` and a reason, so a probed provider ends with one of the two.
    if (instance.IsStorageImageWriteWithoutFormatEnabled()) {
        provider.available = true;
    } else {
        provider.reason = "shaderStorageImageWriteWithoutFormat is not enabled on this device";
    }
}

} // namespace

std::vector<const char*>
SelectedProviderInstanceExtensions(std::span<const vk::ExtensionProperties> offered) {
    UpscaleProvider* provider = Selected();
    if (provider == nullptr || provider->api.required_instance_extensions == nullptr) {
        return {};
    }
    Message message{};
    const Listing listing = ListInstanceExtensions(*provider, message);
    if (!listing.listed) {
        std::printf("Upscaler provider %s: cannot list its instance extensions (%s)\n",
                    provider->key, listing.message.c_str());
        return {};
    }
    std::vector<std::string> asked;
    std::vector<const char*> enabled;
    for (const char* name : listing.names) {
        asked.emplace_back(name);
        // extensionName is a character array, so the text has to be compared; == would compare
        // addresses.
        const bool is_offered = std::ranges::any_of(offered, [name](const auto& extension) {
            return std::strcmp(extension.extensionName, name) == 0;
        });
        if (is_offered) {
            enabled.push_back(name);
        } else {
            std::printf("Upscaler provider %s: instance extension %s is not offered\n",
                        provider->key, name);
        }
    }
    // Once detection has run the records are frozen, but the names are still returned, so an
    // instance created later gets its extensions too.
    if (!probed) {
        provider->instance_extensions = std::move(asked);
        // An empty listing compares 0 with 0 and counts as enabled.
        provider->instance_extensions_enabled = enabled.size() == listing.names.size();
    }
    return enabled;
}

void EnableSelectedProviderDeviceExtensions(vk::Instance instance,
                                            vk::PhysicalDevice physical_device,
                                            const std::function<bool(const char*)>& enable) {
    UpscaleProvider* provider = Selected();
    if (provider == nullptr || provider->api.required_device_extensions == nullptr) {
        return;
    }
    Message message{};
    const Listing listing = ListDeviceExtensions(*provider, instance, physical_device, message);
    if (!listing.listed) {
        std::printf("Upscaler provider %s: cannot list its device extensions (%s)\n", provider->key,
                    listing.message.c_str());
        return;
    }
    // Every name is offered, also after one was refused. The names stay valid: the library
    // stays loaded.
    std::vector<std::string> asked;
    // Starts true so that a plug-in asking for nothing counts as satisfied.
    bool all_enabled = true;
    for (const char* name : listing.names) {
        asked.emplace_back(name);
        // The call stands left of &&: the other way round, the first refusal would short-circuit
        // the calls for the names after it.
        all_enabled = enable(name) && all_enabled;
    }
    if (!probed) {
        provider->device_extensions = std::move(asked);
        provider->device_extensions_enabled = all_enabled;
    }
}

std::span<const UpscaleProvider> DetectUpscaleProviders(const Instance& instance) {
    static std::once_flag once;
    // Callers arriving during the first run wait until it has finished, so none of them sees a
    // half-probed list.
    std::call_once(once, [&instance] {
        for (UpscaleProvider& provider : Providers()) {
            if (Load(provider)) {
                // A failed probe leaves `loaded` true and `available` false, the state
                // UpscalersHere reports as "cannot run here".
                Probe(provider, instance);
            }
            if (provider.available) {
                Common::Detail("Upscaler provider {}: {} {} available", provider.key, provider.name,
                               provider.version);
            } else {
                Common::Detail("Upscaler provider {}: unavailable, {}", provider.key, provider.reason);
            }
        }
        probed = true;
        std::fflush(stdout);
    });
    return Providers();
}

// Works on the list it is given and loads nothing, so on a list that has not been probed it finds
// no available provider.
const UpscaleProvider* ChosenProvider(std::span<const UpscaleProvider> providers, int requested) {
    if (requested == Ps4Settings::UpscalerOff) {
        return nullptr;
    }
    const UpscaleProvider* provider = FindByKey(providers, Ps4Settings::UpscalerName(requested));
    return provider != nullptr && provider->available ? provider : nullptr;
}

// The plug-in interface takes plain C handles, hence the casts. The handles are only lent: the
// instance must outlive whatever a plug-in creates from them.
VardenneUpscaleDevice UpscaleDeviceOf(const Instance& instance) {
    return {
        .instance = static_cast<VkInstance>(instance.GetInstance()),
        .physical_device = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice()),
        .device = static_cast<VkDevice>(instance.GetDevice()),
        .get_instance_proc_addr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetInstanceProcAddr,
        .get_device_proc_addr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr,
        .graphics_queue = static_cast<VkQueue>(instance.GetGraphicsQueue()),
        .graphics_queue_family = instance.GetGraphicsQueueFamilyIndex(),
        .shader_storage_image_write_without_format_enabled =
            instance.IsStorageImageWriteWithoutFormatEnabled() ? VK_TRUE : VK_FALSE,
    };
}

// Expects a probed list. Three outcomes are told apart: an unknown name in the settings, which
// arrives here as "off" with the name kept aside; a real "off"; and a known upscaler that is
// either used or refused with its reason.
void ReportUpscalerFallback(int requested, std::span<const UpscaleProvider> providers) {
    const auto& settings = Ps4Settings::Get();
    const char* filter = settings.fsr1 ? "FSR 1" : "Linear";
    if (requested == Ps4Settings::UpscalerOff && !settings.unknown_upscaler.empty()) {
        std::string known;
        std::string not_built;
        // Sorts every name the settings know into those that can be chosen here and those whose
        // library is absent, so the line does not suggest a name that would be refused for lack of
        // a plug-in.
        for (int i = 0; i < Ps4Settings::UpscalerCount; ++i) {
            std::string& list = Choosable(providers, i) ? known : not_built;
            list += list.empty() ? "" : ", ";
            list += Ps4Settings::UpscalerName(i);
        }
        if (!not_built.empty()) {
            known += "; not built here: " + not_built;
        }
        std::printf("Upscaler: unknown upscaler '%s' (known: %s); presenting without one\n",
                    printable_cut(settings.unknown_upscaler, ShownNameLimit).c_str(),
                    known.c_str());
    } else if (requested == Ps4Settings::UpscalerOff) {
        std::printf("Upscaler: off (%s); presenting with %s\n", UpscalersHere(providers).c_str(), filter);
    } else {
        const char* requested_name = Ps4Settings::UpscalerName(requested);
        const UpscaleProvider* provider = FindByKey(providers, requested_name);
        // After detection an unavailable provider has a reason from Load or Probe, so the other
        // branch has text to print.
        if (provider != nullptr && provider->available) {
            std::printf("Upscaler: %s requested; %s replaces the game's temporal resolve, "
                        "presenting with %s\n",
                        requested_name, provider->name.c_str(), filter);
        } else {
            std::printf("Upscaler: %s requested (%s); the game's temporal resolve stays, "
                        "presenting with %s\n",
                        requested_name,
                        provider != nullptr ? provider->reason.c_str()
                                            : "no provider is built for it",
                        filter);
        }
    }
    std::fflush(stdout);
}

} // namespace Vulkan
