/*
 * Picks a physical device, agrees extensions and features with it, creates the logical device with
 * its queues and allocator, and then answers questions about formats, memory and the driver. The
 * free functions decide from plain records such as rank, queue families, heaps and extension
 * requests, and Instance feeds them what the driver reports. The constructor's order matters:
 * device properties and the format table come first, CreateDevice then settles the ext flags, and
 * the collectors for memory and formats read those results. CreateDevice itself queries with one
 * chain of records and creates the device with a second chain that follows the negotiated flags.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/assert.h"
#include "common/detail.h"
#include "common/log.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_upscale_provider.h"

namespace Vulkan {

namespace {

constexpr u64 GiB = 1ULL << 30;

// Vulkan packs a version as major from bit 22, minor in 10 bits from bit 12, and patch in the low
// 12 bits. 1.3.250 is 1 << 22 | 3 << 12 | 250, so the shift gives 1. The variant bits at the very
// top are not masked off; they are zero for standard Vulkan.
u32 ApiMajor(u32 version) {
    return version >> 22;
}
// The shift drops the patch number and the mask drops the major, so 1.3.250 leaves 3.
u32 ApiMinor(u32 version) {
    return (version >> 12) & 0x3FF;
}
u32 ApiPatch(u32 version) {
    return version & 0xFFF;
}

// Links records into a pNext chain in the order they are appended.
class Chain {
public:
    // Works for each Vulkan structure that starts with sType and pNext, which is the layout of
    // VkBaseOutStructure. The chain stores addresses, so a record must stay in place while the
    // chain is in use. Any link the record already had is cleared, which also ends the chain at
    // this record.
    template <typename T>
    void Append(T& record) {
        auto* base = reinterpret_cast<VkBaseOutStructure*>(&record);
        base->pNext = nullptr;
        // Nothing points at the first record; it is the head, and the caller passes its address to
        // Vulkan.
        if (last) {
            last->pNext = base;
        }
        last = base;
    }

private:
    // The tail of the chain, null until the first record is appended.
    VkBaseOutStructure* last = nullptr;
};

// A copy of a queried record without its link into the query chain.
template <typename T>
T Unlinked(const T& record) {
    T copy = record;
    // The query records are locals of CreateDevice, so a link kept in a member would point at dead
    // memory once that method returns.
    copy.pNext = nullptr;
    return copy;
}

// Takes the largest single heap, not the sum: heaps of 8 GiB and 256 MiB give 8 GiB. Returns 0 if
// no heap is device local.
u64 LargestDeviceLocalHeap(const vk::PhysicalDeviceMemoryProperties& memory) {
    u64 largest = 0;
    for (u32 i = 0; i < memory.memoryHeapCount; ++i) {
        if (memory.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal) {
            largest = std::max<u64>(largest, memory.memoryHeaps[i].size);
        }
    }
    return largest;
}

// Looks at the first character only, so "0" and "0abc" count the same. An unset variable gives
// false.
bool EnvBeginsWith(const char* name, char c) {
    const char* value = std::getenv(name);
    return value && value[0] == c;
}

} // namespace

// Returns the position field of the chosen record. A negative index asks for an automatic choice;
// one past the end is reported and then treated the same way. The records must not be empty, since
// the automatic path takes the front of the sorted list; the constructor asserts this before it
// calls.
u64 ChoosePhysicalDevice(std::span<const PhysicalDeviceRankRecord> records, s32 index) {
    if (index >= 0 && static_cast<std::size_t>(index) < records.size()) {
        return records[index].position;
    }
    if (index >= 0) {
        std::printf("GPU: selected GPU %d is not in the device list; choosing automatically\n",
                    index);
        std::fflush(stdout);
    }
    // Rank keys, larger is better, compared in sequence.
    const auto key = [](const PhysicalDeviceRankRecord& record) {
        // Tuples compare from left to right with true above false, so a later key only breaks ties
        // in the earlier ones. A discrete GPU with 8 GiB beats an integrated one with 16 GiB if
        // both meet the API version. A device below that version is ranked last but not removed.
        return std::make_tuple(record.properties.apiVersion >= RequiredApiVersion,
                               record.properties.deviceType == vk::PhysicalDeviceType::eDiscreteGpu,
                               record.properties.deviceType != vk::PhysicalDeviceType::eCpu,
                               LargestDeviceLocalHeap(record.memory_properties));
    };
    std::vector<PhysicalDeviceRankRecord> ranked{records.begin(), records.end()};
    // The sort is stable, so of equal devices the one listed first by the driver wins.
    std::ranges::stable_sort(ranked, [&key](const auto& a, const auto& b) { return key(a) > key(b); });
    return ranked.front().position;
}

// Vendors pack driverVersion in their own ways, so the driver ID selects how the bits are split.
std::string GetDriverVersionName(u32 version, vk::DriverId driver_id) {
    switch (static_cast<u32>(driver_id)) {
    case 4: // NVIDIA proprietary
        // Fields of 10, 8, 8 and 6 bits: 535 << 22 | 129 << 14 | 3 << 6 prints as 535.129.3.0.
        return fmt::format("{}.{}.{}.{}", version >> 22, (version >> 14) & 0xFF,
                           (version >> 6) & 0xFF, version & 0x3F);
    case 5: // Intel proprietary on Windows
        // 18 bits and 14 bits: 1656899 is 101 * 16384 + 2115 and prints as 101.2115.
        return fmt::format("{}.{}", version >> 14, version & 0x3FFF);
    default:
        // Other drivers are read with the standard Vulkan packing, the same split as ApiMajor,
        // ApiMinor and ApiPatch.
        return fmt::format("{}.{}.{}", version >> 22, (version >> 12) & 0x3FF, version & 0xFFF);
    }
}

// Fills in a graphics family and a sparse binding family; either can stay empty. The first loop
// has no break, so the last family with graphics wins. The sparse search stops at its first match.
QueueFamilyChoice ChooseQueueFamilies(std::span<const vk::QueueFamilyProperties> families) {
    QueueFamilyChoice choice;
    for (u32 i = 0; i < families.size(); ++i) {
        if (families[i].queueFlags & vk::QueueFlagBits::eGraphics) {
            choice.graphics = i;
        }
    }
    if (!choice.graphics) {
        return choice;
    }
    // If the graphics family can also bind sparse memory it serves both, and CreateDevice then
    // requests only one queue.
    if (families[*choice.graphics].queueFlags & vk::QueueFlagBits::eSparseBinding) {
        choice.sparse = choice.graphics;
        return choice;
    }
    for (u32 i = 0; i < families.size(); ++i) {
        if (families[i].queueCount > 0 &&
            (families[i].queueFlags & vk::QueueFlagBits::eSparseBinding)) {
            choice.sparse = i;
            break;
        }
    }
    return choice;
}

// Returns the heaps that count and the memory the program may plan with. An integrated GPU counts
// each heap, others only device-local ones. The budget pointer may be null: heap sizes then stand
// in for budgets and usage stays 0.
MemoryBudget ComputeMemoryBudget(const vk::PhysicalDeviceMemoryProperties& memory_properties,
                                 const vk::PhysicalDeviceMemoryBudgetPropertiesEXT* budget,
                                 bool integrated) {
    MemoryBudget result;
    u64 local = 0;
    u64 usage = 0;
    for (u32 i = 0; i < memory_properties.memoryHeapCount; ++i) {
        const vk::MemoryHeap& heap = memory_properties.memoryHeaps[i];
        const bool device_local = static_cast<bool>(heap.flags & vk::MemoryHeapFlagBits::eDeviceLocal);
        if (!integrated && !device_local) {
            continue;
        }
        result.valid_heaps.push_back(i);
        if (device_local) {
            local += heap.size;
        }
        if (budget) {
            usage += budget->heapUsage[i];
            result.total_memory_budget += budget->heapBudget[i];
        } else {
            result.total_memory_budget += heap.size;
        }
    }
    if (integrated) {
        // Signed arithmetic, because the difference can drop below zero. With a budget of 6 GiB
        // and 1 GiB in use, 6 - 1 - 8 gives -3 GiB, and the sum of the device-local heaps is used
        // instead. That sum is the floor of the result.
        const s64 remaining = static_cast<s64>(result.total_memory_budget) -
                              static_cast<s64>(usage) - static_cast<s64>(8 * GiB);
        result.total_memory_budget =
            static_cast<u64>(std::max(remaining, static_cast<s64>(local)));
    } else {
        // Holds back an eighth of the budget, but no more than 1 GiB: a 4 GiB budget becomes 3.5
        // GiB and a 24 GiB budget becomes 23 GiB.
        result.total_memory_budget -= std::min(result.total_memory_budget / 8, GiB);
    }
    return result;
}

// An override starting with 0 or 1 decides alone. A null or any other text falls through to the
// vendor rule, which is on for each vendor except 0x8086.
bool UseVertexInputDynamicState(u32 vendor_id, const char* override_text) {
    if (override_text && override_text[0] == '0') {
        return false;
    }
    if (override_text && override_text[0] == '1') {
        return true;
    }
    return vendor_id != 0x8086;
}

// This method and the next two let callers ask about a feature without an #if of their own:
// headers that lack the record give false. So does a device that does not offer the extension, as
// its record is left out of the query and stays zero.
bool DeviceFeatureQuery::PipelineBinariesFeature() const {
#if VARDENNE_HAS_KHR_PIPELINE_BINARY
    return pipeline_binary.pipelineBinaries;
#else
    return false;
#endif
}

bool DeviceFeatureQuery::Maintenance5Feature() const {
#if VARDENNE_HAS_KHR_MAINTENANCE5
    return maintenance5.maintenance5;
#else
    return false;
#endif
}

bool DeviceFeatureQuery::MixedFloatDotProductFeature() const {
#if VARDENNE_HAS_VALVE_MIXED_FLOAT_DOT_PRODUCT
    return mixed_float_dot_product.shaderMixedFloatDotProductFloat16AccFloat32;
#else
    return false;
#endif
}

// The search name is a string_view, so this compares text and not pointers.
bool DeviceExtensionList::Contains(std::string_view name) const {
    return std::ranges::any_of(names, [name](const char* n) { return name == n; });
}

// The count goes through UnavailableCount into the summary that ReportUnavailable prints.
void DeviceExtensionList::NoteUnavailable(const char* name) {
    ++unavailable;
    LOG_INFO(Render_Vulkan, "Extension {} unavailable.", name);
}

// Returns true only if the name was appended. The list keeps the pointer, not a copy, so the name
// must outlive the list. Duplicates are not checked here; AddUnique does that.
bool DeviceExtensionList::Add(const char* name, bool required) {
    const bool offered = std::ranges::any_of(
        available, [name](const std::string& e) { return e == name; });
    if (!offered) {
        // The required flag changes only the reporting: a warning, and no entry in the count of
        // optional extensions. Stopping is left to the caller.
        if (required) {
            LOG_WARNING(Render_Vulkan, "Extension {} unavailable.", name);
        } else {
            NoteUnavailable(name);
        }
        return false;
    }
    // A full list refuses the name even though the device offers it, and the caller's flag then
    // stays off.
    if (names.size() == Capacity) {
        LOG_ERROR(Render_Vulkan, "Extension {} not enabled: the list holds at most {} names",
                  name, Capacity);
        return false;
    }
    LOG_INFO(Render_Vulkan, "Enabling extension: {}", name);
    names.push_back(name);
    return true;
}

// Also true if the name is already listed. The short circuit keeps it from being appended twice,
// which matters for callers that do not know what was negotiated before them.
bool DeviceExtensionList::AddUnique(const char* name) {
    return Contains(name) || Add(name);
}

// Decides which extensions to enable and appends their names to the list. If a required extension
// or feature is absent it returns early with that one name in the plan, and the flags not yet
// reached stay unset. CreateDevice checks the two missing fields before it uses the flags.
DeviceExtensionPlan NegotiateDeviceExtensions(const DeviceExtensionRequest& request,
                                              const DeviceFeatureQuery& query,
                                              DeviceExtensionList& list) {
    DeviceExtensionPlan plan;
    DeviceExtensionFlags& f = plan.flags;
    // Extensions the installed headers do not know are treated as not offered.
    const auto add_if_known = [&list](bool known, const char* name) {
        if (!known) {
            list.NoteUnavailable(name);
            return false;
        }
        return list.Add(name);
    };

    // Stops at the first name that fails, so the plan names just one even if several are absent.
    for (const char* name : {"VK_KHR_swapchain", "VK_KHR_push_descriptor",
                             "VK_EXT_vertex_attribute_divisor", "VK_EXT_robustness2"}) {
        if (!list.Add(name, true)) {
            plan.missing_extension = name;
            return plan;
        }
    }
    // A device may offer the extension and still report single features as unsupported, so each
    // bit is checked. CreateDevice relies on this when it enables all three without looking at the
    // query again.
    if (!query.robustness2.robustBufferAccess2) {
        plan.missing_feature = "robustBufferAccess2";
        return plan;
    }
    if (!query.robustness2.robustImageAccess2) {
        plan.missing_feature = "robustImageAccess2";
        return plan;
    }
    if (!query.robustness2.nullDescriptor) {
        plan.missing_feature = "nullDescriptor";
        return plan;
    }

    f.maintenance_5 = add_if_known(VARDENNE_HAS_KHR_MAINTENANCE5, "VK_KHR_maintenance5");
    // Pipeline binaries build on maintenance5, so the extension is requested only if that one was
    // added and both feature bits are reported, and only if the user has not switched the cache
    // off.
    if (f.maintenance_5 && request.pipeline_binaries_requested &&
        query.PipelineBinariesFeature() && query.Maintenance5Feature()) {
        f.pipeline_binaries = add_if_known(VARDENNE_HAS_KHR_PIPELINE_BINARY, "VK_KHR_pipeline_binary");
    }
    f.maintenance_8 = add_if_known(VARDENNE_HAS_KHR_MAINTENANCE8, "VK_KHR_maintenance8");
    if (list.Add("VK_EXT_attachment_feedback_loop_layout")) {
        // Both or neither: the layout alone is of no use to us.
        f.attachment_feedback_loop = add_if_known(VARDENNE_HAS_EXT_FEEDBACK_LOOP_DYNAMIC_STATE,
                                                  "VK_EXT_attachment_feedback_loop_dynamic_state");
        if (!f.attachment_feedback_loop) {
            // The layout name is still the last entry here, because an attempt that fails appends
            // nothing.
            list.RemoveLast();
        }
    }
    f.depth_range_unrestricted = list.Add("VK_EXT_depth_range_unrestricted");
    f.dynamic_state_3 = list.Add("VK_EXT_extended_dynamic_state3");
    // An offered extension does not promise each of its features, so the queried bit is logged.
    // CreateDevice passes on the same bit instead of a fixed true.
    if (f.dynamic_state_3) {
        LOG_INFO(Render_Vulkan, "- extendedDynamicState3ColorWriteMask: {}",
                 query.dynamic_state_3.extendedDynamicState3ColorWriteMask);
    }
    f.custom_border_color = list.Add("VK_EXT_custom_border_color");
    f.depth_clip_control = list.Add("VK_EXT_depth_clip_control");
    f.depth_clip_enable = list.Add("VK_EXT_depth_clip_enable");
    // The override comes from the environment. When the rule says no, the extension is not tried
    // at all and so is not counted as unavailable.
    if (UseVertexInputDynamicState(request.vendor_id, request.vertex_input_override)) {
        f.vertex_input_dynamic_state = list.Add("VK_EXT_vertex_input_dynamic_state");
    } else {
        std::printf("GPU: static vertex input selected for vendor 0x%04x "
                    "(VARDENNE_VERTEX_INPUT_DYNAMIC_STATE=1 overrides)\n",
                    request.vendor_id);
        std::fflush(stdout);
    }
    f.list_restart = list.Add("VK_EXT_primitive_topology_list_restart");
    if (f.list_restart) {
        LOG_INFO(Render_Vulkan, "- primitiveTopologyListRestart: {}",
                 query.list_restart.primitiveTopologyListRestart);
        LOG_INFO(Render_Vulkan, "- primitiveTopologyPatchListRestart: {}",
                 query.list_restart.primitiveTopologyPatchListRestart);
    }
    const bool shaderext_off = request.amd_paths_off.shaderext;
    if (!shaderext_off) {
        f.amd_shader_explicit_vertex_parameter = list.Add("VK_AMD_shader_explicit_vertex_parameter");
    }
    // The barycentric extension is the fallback for the AMD one, whether that was switched off or
    // not offered. At most one of the two flags ends up set.
    if (!f.amd_shader_explicit_vertex_parameter) {
        f.fragment_shader_barycentric = list.Add("VK_KHR_fragment_shader_barycentric");
        if (shaderext_off) {
            std::printf("GPU: fragment barycentrics: %s\n",
                        f.fragment_shader_barycentric ? "VK_KHR_fragment_shader_barycentric"
                                                      : "none");
            std::fflush(stdout);
        }
    }
    f.provoking_vertex = list.Add("VK_EXT_provoking_vertex");
    f.shader_stencil_export = list.Add("VK_EXT_shader_stencil_export");
    f.image_load_store_lod = list.Add("VK_AMD_shader_image_load_store_lod");
    if (!shaderext_off) {
        f.amd_gcn_shader = list.Add("VK_AMD_gcn_shader");
        f.amd_shader_trinary_minmax = list.Add("VK_AMD_shader_trinary_minmax");
    }
    f.nv_framebuffer_mixed_samples = list.Add("VK_NV_framebuffer_mixed_samples");
    if (!request.amd_paths_off.mixed) {
        f.amd_mixed_attachment_samples = list.Add("VK_AMD_mixed_attachment_samples");
    }
    f.shader_atomic_float = list.Add("VK_EXT_shader_atomic_float");
    f.shader_atomic_float2 = list.Add("VK_EXT_shader_atomic_float2");
    if (f.shader_atomic_float2) {
        LOG_INFO(Render_Vulkan, "- shaderBufferFloat32AtomicMinMax: {}",
                 query.shader_atomic_float2.shaderBufferFloat32AtomicMinMax);
        LOG_INFO(Render_Vulkan, "- shaderImageFloat32AtomicMinMax: {}",
                 query.shader_atomic_float2.shaderImageFloat32AtomicMinMax);
    }
    f.workgroup_memory_explicit_layout = list.Add("VK_KHR_workgroup_memory_explicit_layout");
    if (f.workgroup_memory_explicit_layout) {
        const auto& w = query.workgroup_memory_explicit_layout;
        LOG_INFO(Render_Vulkan, "- workgroupMemoryExplicitLayout: {}", w.workgroupMemoryExplicitLayout);
        LOG_INFO(Render_Vulkan, "- workgroupMemoryExplicitLayoutScalarBlockLayout: {}",
                 w.workgroupMemoryExplicitLayoutScalarBlockLayout);
        LOG_INFO(Render_Vulkan, "- workgroupMemoryExplicitLayout16BitAccess: {}",
                 w.workgroupMemoryExplicitLayout16BitAccess);
    }
    f.image_2d_view_of_3d = list.Add("VK_EXT_image_2d_view_of_3d");
    if (f.image_2d_view_of_3d) {
        LOG_INFO(Render_Vulkan, "- image2DViewOf3D: {}", query.image_2d_view_of_3d.image2DViewOf3D);
        LOG_INFO(Render_Vulkan, "- sampler2DViewOf3D: {}", query.image_2d_view_of_3d.sampler2DViewOf3D);
    }
    f.image_view_min_lod = list.Add("VK_EXT_image_view_min_lod");
    // Gates the later memory queries: without this flag GetDeviceMemoryUsage and
    // GetDeviceMemoryBudgetNow return 0, and the start-up budget is worked out from heap sizes.
    f.supports_memory_budget = list.Add("VK_EXT_memory_budget");
    f.external_memory_host = list.Add("VK_EXT_external_memory_host");
    f.compute_shader_derivatives =
        add_if_known(VARDENNE_HAS_KHR_COMPUTE_SHADER_DERIVATIVES, "VK_KHR_compute_shader_derivatives");
    // The feature bit is tested before the name, so a device without the feature does not add to
    // the count of unavailable extensions.
    if (query.MixedFloatDotProductFeature()) {
        f.mixed_float_dot_product = add_if_known(VARDENNE_HAS_VALVE_MIXED_FLOAT_DOT_PRODUCT,
                                                 "VK_VALVE_shader_mixed_float_dot_product");
    }
    // The candidate flag is the constructor's result for the instance side on Windows. Elsewhere
    // the device extension is not tried.
    if (request.full_screen_exclusive_candidate) {
        f.full_screen_exclusive =
            add_if_known(VARDENNE_HAS_EXT_FULL_SCREEN_EXCLUSIVE, "VK_EXT_full_screen_exclusive");
    }
    f.shader_clock = list.Add("VK_KHR_shader_clock");
    if (f.shader_clock) {
        LOG_INFO(Render_Vulkan, "- shaderSubgroupClock: {}", query.shader_clock.shaderSubgroupClock);
    }
    // Requested only for wave statistics. The AMD shader info extension is tried only after the
    // executable properties extension was added.
    if (request.wave_stats) {
        f.pipeline_executable_properties = list.Add("VK_KHR_pipeline_executable_properties");
        if (f.pipeline_executable_properties) {
            f.amd_shader_info = list.Add("VK_AMD_shader_info");
        }
    }
    return plan;
}

// A negative physical_device_index leaves the choice to the ranking in ChoosePhysicalDevice. The
// debug callback is created only with validation enabled.
Instance::Instance(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
                   bool enable_validation, bool enable_crash_diagnostic) {
    instance = CreateInstance(window_info.type, enable_validation);

    auto [enumerate_result, devices] = instance->enumeratePhysicalDevices();
    ASSERT_MSG(enumerate_result == vk::Result::eSuccess, "Failed to enumerate physical devices: {}",
               vk::to_string(enumerate_result));
    physical_devices = std::move(devices);

    if (enable_validation) {
        debug_callback = CreateDebugCallback(*instance);
    }

    ASSERT_MSG(!physical_devices.empty(), "No physical devices found");
    LOG_INFO(Render_Vulkan, "Found {} physical devices", physical_devices.size());

    std::vector<PhysicalDeviceRankRecord> records;
    records.reserve(physical_devices.size());
    for (std::size_t i = 0; i < physical_devices.size(); ++i) {
        const vk::PhysicalDeviceProperties device_properties =
            physical_devices[i].getProperties2().properties;
        Common::Detail("GPU {}: {} ({})", i, device_properties.deviceName.data(),
                       vk::to_string(device_properties.deviceType));
        // The position is the index into physical_devices, so the result of the ranking can be
        // used as a subscript there although the ranking sorts its own copy.
        records.push_back({
            .position = i,
            .properties = device_properties,
            .memory_properties = physical_devices[i].getMemoryProperties(),
        });
    }
    std::fflush(stdout);
    physical_device = physical_devices[ChoosePhysicalDevice(records, physical_device_index)];
    std::printf("GPU: using %s\n", physical_device.getProperties().deviceName.data());
    std::fflush(stdout);

    // A failed query is only logged here. It leaves available_extensions empty, and CreateDevice
    // returns false on an empty list.
    if (auto [result, extensions] = physical_device.enumerateDeviceExtensionProperties();
        result == vk::Result::eSuccess) {
        for (const vk::ExtensionProperties& extension : extensions) {
            available_extensions.emplace_back(extension.extensionName.data());
        }
    } else {
        LOG_ERROR(Render_Vulkan, "Could not query supported extensions: {}", vk::to_string(result));
    }

    // Must come before CollectDeviceParameters, which reads the API and driver versions from these
    // properties.
    properties = physical_device.getProperties();
    memory_properties = physical_device.getMemoryProperties();
    // The table GetFormatFeatureFlags looks formats up in. It needs only the physical device, so
    // it can be filled before the logical device exists.
    format_properties = GetFormatProperties(physical_device);
    CollectDeviceParameters();

    // Checked again after the choice, because an index given by the user skips the ranking, and
    // the ranking still returns an old device if there is nothing better.
    ASSERT_MSG(properties.apiVersion >= RequiredApiVersion,
               "Vulkan {}.{} is required, but only {}.{} is supported by device!", 1, 3,
               ApiMajor(properties.apiVersion), ApiMinor(properties.apiVersion));

    if (window_info.type == Frontend::WindowSystemType::Windows) {
        auto [result, instance_extensions] = vk::enumerateInstanceExtensionProperties();
        // Only a candidate value at this point. CreateDevice copies it into its extension request
        // and then replaces the whole ext record with the negotiated flags.
        ext.full_screen_exclusive =
            result == vk::Result::eSuccess &&
            std::ranges::any_of(instance_extensions, [](const vk::ExtensionProperties& p) {
                return std::strcmp(p.extensionName, "VK_KHR_get_surface_capabilities2") == 0;
            });
    }

    if (!CreateDevice()) {
        UNREACHABLE_MSG("Could not create a Vulkan device on {}", GetModelName());
    }

    // These steps follow CreateDevice because the memory query depends on
    // ext.supports_memory_budget. ReportUnavailable comes last, once CreateDevice has counted
    // extensions and CollectImageFormatInfo has counted formats.
    CollectPhysicalMemoryInfo();
    CollectImageFormatInfo();
    CollectToolingInfo();
    ReportUnavailable();
}

// Prints one summary line in place of the single messages, and only if those are not already on
// the terminal and something is in fact unavailable.
void Instance::ReportUnavailable() const {
    // The lines themselves are on the terminal at this log level; so is a device lacking nothing.
    if (Common::Log::ShowsOnTerminal(spdlog::level::info) ||
        unavailable_extensions + unavailable_formats == 0) {
        return;
    }
    // What a device lacks is no fault of the run: the count is a detail of the run, for the log
    // file that names each one.
    Common::Detail("GPU: {} optional extension{} and {} format{} unavailable on {}{}",
                   unavailable_extensions, unavailable_extensions == 1 ? "" : "s",
                   unavailable_formats, unavailable_formats == 1 ? "" : "s", GetModelName(),
                   Common::Log::FilePath().empty() ? "; VARDENNE_GPU_LOG=info lists them" : "");
}

Instance::~Instance() {
    // Everything the allocator holds goes back to the device before the device goes.
    allocator.reset();
}

std::string Instance::GetDriverVersionName() const {
    return Vulkan::GetDriverVersionName(properties.driverVersion, driver_id);
}

// The device's own limit, except for driver ID 28, where a fixed 1024 takes its place.
u32 Instance::GetMaxSamplerAllocationCount() const {
    constexpr u32 MesaKosmickrisp = 28;
    if (static_cast<u32>(driver_id) == MesaKosmickrisp) {
        return 1024;
    }
    return properties.limits.maxSamplerAllocationCount;
}

// True only if each shader feature in the list is present. The derivative features are stored only
// once the extension has been enabled, so the answer is meaningful only after CreateDevice.
bool Instance::IsFsr4Int8Supported() const {
#if VARDENNE_HAS_KHR_COMPUTE_SHADER_DERIVATIVES
    const bool linear_derivatives =
        compute_shader_derivatives_features.computeDerivativeGroupLinear;
#else
    const bool linear_derivatives = false;
#endif
    return vk12_features.shaderFloat16 && vk12_features.shaderInt8 && features.shaderInt16 &&
           vk13_features.shaderIntegerDotProduct && ext.compute_shader_derivatives &&
           linear_derivatives && features.shaderStorageImageExtendedFormats;
}

// Runs in a fixed order: query features, negotiate extensions, choose queues, chain the enabled
// features, create the device, then fetch queues and build the allocator. Returns false if there
// are no extensions, no graphics queue family, or device creation fails. A missing required
// extension or feature hits an assert instead.
bool Instance::CreateDevice() {
    const auto offered = [this](std::string_view name) {
        return std::ranges::find(available_extensions, name) != available_extensions.end();
    };

    // Records of extensions the device does not offer are left out of the query and stay zero.
    DeviceFeatureQuery query;
    {
        Chain chain;
        // features2 is appended first because its address is the one handed to getFeatures2 below;
        // the driver then fills the whole chain in a single call.
        chain.Append(query.features2);
        chain.Append(query.vk11);
        chain.Append(query.vk12);
        chain.Append(query.vk13);
        if (offered("VK_EXT_robustness2")) chain.Append(query.robustness2);
        if (offered("VK_EXT_extended_dynamic_state3")) chain.Append(query.dynamic_state_3);
        if (offered("VK_EXT_primitive_topology_list_restart")) chain.Append(query.list_restart);
        if (offered("VK_EXT_shader_atomic_float2")) chain.Append(query.shader_atomic_float2);
        if (offered("VK_KHR_workgroup_memory_explicit_layout")) {
            chain.Append(query.workgroup_memory_explicit_layout);
        }
        if (offered("VK_EXT_image_2d_view_of_3d")) chain.Append(query.image_2d_view_of_3d);
        if (offered("VK_KHR_shader_clock")) chain.Append(query.shader_clock);
#if VARDENNE_HAS_KHR_COMPUTE_SHADER_DERIVATIVES
        if (offered("VK_KHR_compute_shader_derivatives")) {
            chain.Append(query.compute_shader_derivatives);
        }
#endif
#if VARDENNE_HAS_VALVE_MIXED_FLOAT_DOT_PRODUCT
        if (offered("VK_VALVE_shader_mixed_float_dot_product")) {
            chain.Append(query.mixed_float_dot_product);
        }
#endif
#if VARDENNE_HAS_KHR_PIPELINE_BINARY
        if (offered("VK_KHR_pipeline_binary")) chain.Append(query.pipeline_binary);
#endif
#if VARDENNE_HAS_KHR_MAINTENANCE5
        if (offered("VK_KHR_maintenance5")) chain.Append(query.maintenance5);
#endif
        if (offered("VK_KHR_pipeline_executable_properties")) {
            chain.Append(query.pipeline_executable);
        }
        physical_device.getFeatures2(&query.features2);
    }
    // Kept for the life of the instance; the feature list further down and IsFsr4Int8Supported
    // both read it.
    features = query.features2.features;
    {
        vk::PhysicalDeviceProperties2 properties2{};
        Chain chain;
        chain.Append(properties2);
        chain.Append(vk11_props);
        chain.Append(vk12_props);
        chain.Append(vk13_props);
        if (offered("VK_KHR_push_descriptor")) chain.Append(push_descriptor_props);
        physical_device.getProperties2(&properties2);
        // The property records are members and outlive this block, so the links between them and
        // to the local head are cut. Clearing the push descriptor link does no harm if that record
        // was never chained.
        vk11_props.pNext = vk12_props.pNext = vk13_props.pNext = push_descriptor_props.pNext =
            nullptr;
    }
    LOG_INFO(Render_Vulkan, "Physical device subgroup size {}", vk11_props.subgroupSize);

    if (available_extensions.empty()) {
        LOG_CRITICAL(Render_Vulkan, "No extensions supported by device.");
        return false;
    }

    // The two switches have opposite defaults: pipeline binaries are requested unless their
    // variable starts with 0, while wave statistics are off unless theirs starts with 1.
    DeviceExtensionRequest request{
        .available = available_extensions,
        .vendor_id = properties.vendorID,
        .pipeline_binaries_requested = !EnvBeginsWith("VARDENNE_PIPELINE_BINARIES", '0'),
        .vertex_input_override = std::getenv("VARDENNE_VERTEX_INPUT_DYNAMIC_STATE"),
        .amd_paths_off = AmdPathsOff::Current(),
        .wave_stats = EnvBeginsWith("VARDENNE_WAVE_STATS", '1'),
        .full_screen_exclusive_candidate = ext.full_screen_exclusive,
    };
    DeviceExtensionList extensions{available_extensions};
    const DeviceExtensionPlan plan = NegotiateDeviceExtensions(request, query, extensions);
    ASSERT_MSG(plan.missing_extension.empty(), "Required Vulkan extension unavailable: {}",
               plan.missing_extension);
    ASSERT_MSG(plan.missing_feature.empty(), "Required Vulkan feature unavailable: {}",
               plan.missing_feature);
    // From here on a flag means that the extension is in the list passed to device creation. This
    // also overwrites the full-screen candidate set by the constructor.
    ext = plan.flags;
    // Feature records are kept only for enabled extensions. For the rest the members keep their
    // defaults, so later checks do not see features of an extension that was left out.
    if (ext.dynamic_state_3) dynamic_state_3_features = Unlinked(query.dynamic_state_3);
    if (ext.list_restart) list_restart_features = Unlinked(query.list_restart);
    if (ext.shader_atomic_float2) shader_atomic_float2_features = Unlinked(query.shader_atomic_float2);
    if (ext.workgroup_memory_explicit_layout) {
        workgroup_memory_explicit_layout_features = Unlinked(query.workgroup_memory_explicit_layout);
    }
    if (ext.image_2d_view_of_3d) image_2d_view_of_3d_features = Unlinked(query.image_2d_view_of_3d);
#if VARDENNE_HAS_KHR_COMPUTE_SHADER_DERIVATIVES
    if (ext.compute_shader_derivatives) {
        compute_shader_derivatives_features = Unlinked(query.compute_shader_derivatives);
    }
#endif
    if (ext.shader_clock) shader_clock_features = Unlinked(query.shader_clock);
    if (ext.pipeline_executable_properties) {
        pipeline_executable_features = Unlinked(query.pipeline_executable);
    }

    const std::vector<vk::QueueFamilyProperties> families =
        physical_device.getQueueFamilyProperties();
    if (families.empty()) {
        LOG_CRITICAL(Render_Vulkan, "Physical device reported no queues.");
        return false;
    }
    const QueueFamilyChoice queue_families = ChooseQueueFamilies(families);
    if (!queue_families.graphics) {
        LOG_CRITICAL(Render_Vulkan, "Unable to find graphics and/or present queues.");
        return false;
    }
    queue_family_index = *queue_families.graphics;
    // Not an error: creation goes on without a sparse family, and sparse_queue is then not
    // assigned.
    if (!queue_families.sparse) {
        LOG_INFO(Render_Vulkan, "No queue family with sparse binding; sparse buffers are unavailable");
    }
    static constexpr float queue_priority = 1.0f;
    std::vector<vk::DeviceQueueCreateInfo> queue_infos{{
        .queueFamilyIndex = queue_family_index,
        .queueCount = 1,
        .pQueuePriorities = &queue_priority,
    }};
    // Vulkan expects each queue family just once among the create infos, so a second entry is
    // added only for a different family.
    if (queue_families.sparse && *queue_families.sparse != queue_family_index) {
        queue_infos.push_back({
            .queueFamilyIndex = *queue_families.sparse,
            .queueCount = 1,
            .pQueuePriorities = &queue_priority,
        });
    }

    // Copies of the full query, while the device below is created with a chosen subset. Before
    // relying on a further field of these members, make sure it is also listed in enabled_vk12 or
    // enabled_vk13.
    vk12_features = Unlinked(query.vk12);
    vk13_features = Unlinked(query.vk13);

    // The upscaling provider may name extensions that were negotiated above, so its requests go
    // through AddUnique. This must happen before the names are read for device creation.
    EnableSelectedProviderDeviceExtensions(*instance, physical_device, [&extensions](const char* name) {
        return extensions.AddUnique(name);
    });
    // Read after the provider has had its turn, so names it could not get are counted as well.
    unavailable_extensions = extensions.UnavailableCount();

    // The features the device is created with.
    const vk::PhysicalDeviceFeatures& q = features;
    // Values are copied from the query, so a feature the device lacks stays off and does not make
    // creation fail. Fields not named here are zero and therefore disabled; a new feature must be
    // added to this list to take effect.
    vk::PhysicalDeviceFeatures2 enabled_features{
        .features =
            {
                .robustBufferAccess = q.robustBufferAccess,
                .imageCubeArray = q.imageCubeArray,
                .independentBlend = q.independentBlend,
                .geometryShader = q.geometryShader,
                .tessellationShader = q.tessellationShader,
                .sampleRateShading = q.sampleRateShading,
                .dualSrcBlend = q.dualSrcBlend,
                .logicOp = q.logicOp,
                .multiDrawIndirect = q.multiDrawIndirect,
                .drawIndirectFirstInstance = q.drawIndirectFirstInstance,
                .depthClamp = q.depthClamp,
                .depthBiasClamp = q.depthBiasClamp,
                .fillModeNonSolid = q.fillModeNonSolid,
                .depthBounds = q.depthBounds,
                .wideLines = q.wideLines,
                .multiViewport = q.multiViewport,
                .samplerAnisotropy = q.samplerAnisotropy,
                .vertexPipelineStoresAndAtomics = q.vertexPipelineStoresAndAtomics,
                .fragmentStoresAndAtomics = q.fragmentStoresAndAtomics,
                .shaderImageGatherExtended = q.shaderImageGatherExtended,
                .shaderStorageImageExtendedFormats = q.shaderStorageImageExtendedFormats,
                .shaderStorageImageMultisample = q.shaderStorageImageMultisample,
                .shaderStorageImageWriteWithoutFormat = q.shaderStorageImageWriteWithoutFormat,
                .shaderClipDistance = q.shaderClipDistance,
                .shaderCullDistance = q.shaderCullDistance,
                .shaderFloat64 = q.shaderFloat64,
                .shaderInt64 = q.shaderInt64,
                .shaderInt16 = q.shaderInt16,
                .sparseBinding = q.sparseBinding,
                .sparseResidencyBuffer = q.sparseResidencyBuffer,
            },
    };
    vk::PhysicalDeviceVulkan11Features enabled_vk11{
        .storageBuffer16BitAccess = query.vk11.storageBuffer16BitAccess,
        .shaderDrawParameters = query.vk11.shaderDrawParameters,
    };
    const vk::PhysicalDeviceVulkan12Features& q12 = query.vk12;
    // The same pattern as above: only the listed 1.2 features are enabled, each with the value the
    // device reported.
    vk::PhysicalDeviceVulkan12Features enabled_vk12{
        .samplerMirrorClampToEdge = q12.samplerMirrorClampToEdge,
        .drawIndirectCount = q12.drawIndirectCount,
        .storageBuffer8BitAccess = q12.storageBuffer8BitAccess,
        .shaderBufferInt64Atomics = q12.shaderBufferInt64Atomics,
        .shaderSharedInt64Atomics = q12.shaderSharedInt64Atomics,
        .shaderFloat16 = q12.shaderFloat16,
        .shaderInt8 = q12.shaderInt8,
        .scalarBlockLayout = q12.scalarBlockLayout,
        .uniformBufferStandardLayout = q12.uniformBufferStandardLayout,
        .separateDepthStencilLayouts = q12.separateDepthStencilLayouts,
        .hostQueryReset = q12.hostQueryReset,
        .timelineSemaphore = q12.timelineSemaphore,
        .bufferDeviceAddress = q12.bufferDeviceAddress,
        .shaderOutputLayer = q12.shaderOutputLayer,
    };
    const vk::PhysicalDeviceVulkan13Features& q13 = query.vk13;
    vk::PhysicalDeviceVulkan13Features enabled_vk13{
        .robustImageAccess = q13.robustImageAccess,
        .shaderDemoteToHelperInvocation = q13.shaderDemoteToHelperInvocation,
        .subgroupSizeControl = q13.subgroupSizeControl,
        .synchronization2 = q13.synchronization2,
        .dynamicRendering = q13.dynamicRendering,
        .shaderIntegerDotProduct = q13.shaderIntegerDotProduct,
        .maintenance4 = q13.maintenance4,
    };
    vk::PhysicalDeviceCustomBorderColorFeaturesEXT custom_border_color{
        .customBorderColors = VK_TRUE,
        .customBorderColorWithoutFormat = VK_TRUE,
    };
    // Only the color write mask state is enabled; the other states of this extension stay off even
    // where the device has them.
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state_3{
        .extendedDynamicState3ColorWriteMask =
            query.dynamic_state_3.extendedDynamicState3ColorWriteMask,
    };
    vk::PhysicalDeviceDepthClipControlFeaturesEXT depth_clip_control{.depthClipControl = VK_TRUE};
    vk::PhysicalDeviceDepthClipEnableFeaturesEXT depth_clip_enable{.depthClipEnable = VK_TRUE};
    // Constant values are fine here because the negotiation returns early unless the device
    // reports all three.
    vk::PhysicalDeviceRobustness2FeaturesEXT robustness2{
        .robustBufferAccess2 = VK_TRUE,
        .robustImageAccess2 = VK_TRUE,
        .nullDescriptor = VK_TRUE,
    };
    vk::PhysicalDeviceVertexInputDynamicStateFeaturesEXT vertex_input{
        .vertexInputDynamicState = VK_TRUE,
    };
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart{
        .primitiveTopologyListRestart = query.list_restart.primitiveTopologyListRestart,
        .primitiveTopologyPatchListRestart = query.list_restart.primitiveTopologyPatchListRestart,
    };
    vk::PhysicalDeviceFragmentShaderBarycentricFeaturesKHR barycentric{
        .fragmentShaderBarycentric = VK_TRUE,
    };
    vk::PhysicalDeviceProvokingVertexFeaturesEXT provoking_vertex{
        .provokingVertexLast = VK_TRUE,
        .transformFeedbackPreservesProvokingVertex = VK_FALSE,
    };
    vk::PhysicalDeviceVertexAttributeDivisorFeaturesEXT vertex_attribute_divisor{
        .vertexAttributeInstanceRateDivisor = VK_TRUE,
        .vertexAttributeInstanceRateZeroDivisor = VK_FALSE,
    };
#if VARDENNE_HAS_KHR_MAINTENANCE5
    vk::PhysicalDeviceMaintenance5FeaturesKHR maintenance5{.maintenance5 = VK_TRUE};
#endif
#if VARDENNE_HAS_KHR_PIPELINE_BINARY
    // The negotiation sets the pipeline binaries flag only after seeing this feature bit, so it
    // can be a constant.
    vk::PhysicalDevicePipelineBinaryFeaturesKHR pipeline_binary{.pipelineBinaries = VK_TRUE};
#endif
#if VARDENNE_HAS_KHR_MAINTENANCE8
    vk::PhysicalDeviceMaintenance8FeaturesKHR maintenance8{.maintenance8 = VK_TRUE};
#endif
    vk::PhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT feedback_loop_layout{
        .attachmentFeedbackLoopLayout = VK_TRUE,
    };
#if VARDENNE_HAS_EXT_FEEDBACK_LOOP_DYNAMIC_STATE
    vk::PhysicalDeviceAttachmentFeedbackLoopDynamicStateFeaturesEXT feedback_loop_dynamic_state{
        .attachmentFeedbackLoopDynamicState = VK_TRUE,
    };
#endif
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2{
        .shaderBufferFloat32AtomicMinMax = query.shader_atomic_float2.shaderBufferFloat32AtomicMinMax,
        .shaderImageFloat32AtomicMinMax = query.shader_atomic_float2.shaderImageFloat32AtomicMinMax,
    };
    const auto& qw = query.workgroup_memory_explicit_layout;
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup_layout{
        .workgroupMemoryExplicitLayout = qw.workgroupMemoryExplicitLayout,
        .workgroupMemoryExplicitLayoutScalarBlockLayout = qw.workgroupMemoryExplicitLayoutScalarBlockLayout,
        .workgroupMemoryExplicitLayout8BitAccess = VK_FALSE,
        .workgroupMemoryExplicitLayout16BitAccess = qw.workgroupMemoryExplicitLayout16BitAccess,
    };
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT view_2d_of_3d{
        .image2DViewOf3D = query.image_2d_view_of_3d.image2DViewOf3D,
        .sampler2DViewOf3D = query.image_2d_view_of_3d.sampler2DViewOf3D,
    };
    vk::PhysicalDeviceImageViewMinLodFeaturesEXT min_lod{.minLod = VK_TRUE};
    // Only the subgroup clock is enabled, and only if reported; the device-wide clock is kept off.
    vk::PhysicalDeviceShaderClockFeaturesKHR shader_clock{
        .shaderSubgroupClock = query.shader_clock.shaderSubgroupClock,
        .shaderDeviceClock = VK_FALSE,
    };
#if VARDENNE_HAS_KHR_COMPUTE_SHADER_DERIVATIVES
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesKHR derivatives{
        .computeDerivativeGroupQuads = query.compute_shader_derivatives.computeDerivativeGroupQuads,
        .computeDerivativeGroupLinear = query.compute_shader_derivatives.computeDerivativeGroupLinear,
    };
#endif
#if VARDENNE_HAS_VALVE_MIXED_FLOAT_DOT_PRODUCT
    // The flag that chains this record is set only if the query reported the feature, so the
    // constant matches the device.
    vk::PhysicalDeviceShaderMixedFloatDotProductFeaturesVALVE mixed_float_dot{
        .shaderMixedFloatDotProductFloat16AccFloat32 = VK_TRUE,
    };
#endif
    vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR pipeline_executable{
        .pipelineExecutableInfo = query.pipeline_executable.pipelineExecutableInfo,
    };

    // Most records are linked only if their flag is set, since a feature structure belongs in the
    // chain only when its extension is enabled. A new extension record needs both its flag in the
    // negotiation and its line here. All of these are locals and must stay in place until the
    // device has been created.
    Chain chain;
    chain.Append(enabled_features);
    chain.Append(enabled_vk11);
    chain.Append(enabled_vk12);
    chain.Append(enabled_vk13);
    if (ext.custom_border_color) chain.Append(custom_border_color);
    if (ext.dynamic_state_3) chain.Append(dynamic_state_3);
    if (ext.depth_clip_control) chain.Append(depth_clip_control);
    if (ext.depth_clip_enable) chain.Append(depth_clip_enable);
    // Chained without a flag, like the divisor record further down: both extensions are required,
    // so the negotiation cannot have succeeded without them.
    chain.Append(robustness2);
    if (ext.vertex_input_dynamic_state) chain.Append(vertex_input);
    if (ext.list_restart) chain.Append(list_restart);
    if (ext.fragment_shader_barycentric) chain.Append(barycentric);
    if (ext.provoking_vertex) chain.Append(provoking_vertex);
    chain.Append(vertex_attribute_divisor);
#if VARDENNE_HAS_KHR_MAINTENANCE5
    if (ext.maintenance_5) chain.Append(maintenance5);
#endif
#if VARDENNE_HAS_KHR_PIPELINE_BINARY
    if (ext.pipeline_binaries) chain.Append(pipeline_binary);
#endif
#if VARDENNE_HAS_KHR_MAINTENANCE8
    if (ext.maintenance_8) chain.Append(maintenance8);
#endif
    // The two feedback loop records go in together, just as the negotiation enables both
    // extensions or neither.
    if (ext.attachment_feedback_loop) {
        chain.Append(feedback_loop_layout);
#if VARDENNE_HAS_EXT_FEEDBACK_LOOP_DYNAMIC_STATE
        chain.Append(feedback_loop_dynamic_state);
#endif
    }
    if (ext.shader_atomic_float2) chain.Append(atomic_float2);
    if (ext.workgroup_memory_explicit_layout) chain.Append(workgroup_layout);
    if (ext.image_2d_view_of_3d) chain.Append(view_2d_of_3d);
    if (ext.image_view_min_lod) chain.Append(min_lod);
    if (ext.shader_clock) chain.Append(shader_clock);
#if VARDENNE_HAS_KHR_COMPUTE_SHADER_DERIVATIVES
    if (ext.compute_shader_derivatives) chain.Append(derivatives);
#endif
#if VARDENNE_HAS_VALVE_MIXED_FLOAT_DOT_PRODUCT
    if (ext.mixed_float_dot_product) chain.Append(mixed_float_dot);
#endif
    if (ext.pipeline_executable_properties) chain.Append(pipeline_executable);

    const std::vector<const char*>& enabled_extensions = extensions.Names();
    // The core features travel in the pNext chain through vk::PhysicalDeviceFeatures2, and Vulkan
    // then requires pEnabledFeatures to be null.
    const vk::DeviceCreateInfo device_info{
        .pNext = &enabled_features,
        .queueCreateInfoCount = static_cast<u32>(queue_infos.size()),
        .pQueueCreateInfos = queue_infos.data(),
        .enabledLayerCount = 0,
        .ppEnabledLayerNames = nullptr,
        .enabledExtensionCount = static_cast<u32>(enabled_extensions.size()),
        .ppEnabledExtensionNames = enabled_extensions.data(),
        .pEnabledFeatures = nullptr,
    };
    auto [result, created_device] = physical_device.createDeviceUnique(device_info);
    if (result != vk::Result::eSuccess) {
        LOG_CRITICAL(Render_Vulkan, "Failed to create device: {}", vk::to_string(result));
        return false;
    }
    device.reset();
    device = std::move(created_device);
    // Loads the device-level function pointers. It has to come before
    // InitializePipelineBinaryCache, which tests several of those pointers.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(*device);

    // The flag can still drop to false here, if the extension is enabled but its functions or the
    // global key cannot be had.
    ext.pipeline_binaries = InitializePipelineBinaryCache(ext.pipeline_binaries);
    graphics_queue = device->getQueue(queue_family_index, 0);
    // No separate present family is chosen; presentation shares the graphics queue.
    present_queue = graphics_queue;
    // If the sparse family is the graphics family this returns the same queue, because only queue
    // 0 was created. Submissions through either member then need the same lock.
    if (queue_families.sparse) {
        sparse_queue = device->getQueue(*queue_families.sparse, 0);
    }
    // The alignment is a property of the extension, so it is queried only when that is enabled;
    // otherwise the member keeps its earlier value.
    if (ext.external_memory_host) {
        vk::PhysicalDeviceProperties2 properties2{};
        vk::PhysicalDeviceExternalMemoryHostPropertiesEXT host_properties{};
        properties2.pNext = &host_properties;
        physical_device.getProperties2(&properties2);
        min_imported_host_pointer_alignment = host_properties.minImportedHostPointerAlignment;
    }
    // Comes last because the allocator takes the new device and reads vk12_features.
    CreateAllocator();
    return true;
}

// Returns whether the pipeline binary cache can be used, which CreateDevice stores back into its
// flag. The global key is cleared first, so no early return leaves an old key behind. Each failure
// only means normal compilation.
bool Instance::InitializePipelineBinaryCache(bool supported) {
    pipeline_binary_global_key = PipelineBinaryKey{};
    // The negotiation has already honored this variable, so the flag is off in either case.
    // Testing it again lets the log tell a cache switched off by the user from one the device does
    // not support.
    if (EnvBeginsWith("VARDENNE_PIPELINE_BINARIES", '0')) {
        LOG_INFO(Render_Vulkan, "Pipeline binary cache disabled by settings; using normal compilation");
        return false;
    }
    if (!supported) {
        LOG_INFO(Render_Vulkan, "Pipeline binary cache unsupported; using normal compilation");
        return false;
    }
#if VARDENNE_HAS_KHR_PIPELINE_BINARY
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    // Each function of the extension must have been loaded; calling a missing one would jump
    // through a null pointer.
    if (!d.vkCreatePipelineBinariesKHR || !d.vkDestroyPipelineBinaryKHR || !d.vkGetPipelineKeyKHR ||
        !d.vkGetPipelineBinaryDataKHR || !d.vkReleaseCapturedPipelineDataKHR) {
        LOG_WARNING(Render_Vulkan,
                    "Pipeline binary cache functions unavailable; using normal compilation");
        return false;
    }
    vk::PipelineBinaryKeyKHR key{};
    // A null create info asks for the global key, which is tied to the device and driver and not
    // to one pipeline.
    const vk::Result result = device->getPipelineKeyKHR(nullptr, &key);
    // Success alone is not enough: a size of 0 or above 32 bytes is treated like a failed call.
    if (result == vk::Result::eSuccess && key.keySize >= 1 && key.keySize <= 32) {
        pipeline_binary_global_key = key;
        LOG_INFO(Render_Vulkan, "Pipeline binary disk cache enabled");
        return true;
    }
    pipeline_binary_global_key = PipelineBinaryKey{};
    LOG_WARNING(Render_Vulkan,
                "Pipeline binary cache key unavailable (result {}, size {}); using normal "
                "compilation",
                vk::to_string(result), key.keySize);
#endif
    return false;
}

void Instance::CreateAllocator() {
    // Device-address memory needs the feature; without it the allocator asks for none.
    allocator = std::make_unique<MemoryAllocator>(
        physical_device, *device,
        MemoryAllocatorOptions{.buffer_device_address = vk12_features.bufferDeviceAddress == VK_TRUE});
}

// Needs only the physical device and runs before CreateDevice. The driver ID must be stored before
// GetDriverVersionName is called, since it decides how the version number is split.
void Instance::CollectDeviceParameters() {
    vk::PhysicalDeviceProperties2 properties2{};
    vk::PhysicalDeviceDriverProperties driver_properties{};
    properties2.pNext = &driver_properties;
    physical_device.getProperties2(&properties2);
    driver_id = driver_properties.driverID;
    vendor_name = driver_properties.driverName.data();

    Common::Detail("GPU: guest multisampling on");

    const std::string model{GetModelName()};
    const std::string driver = fmt::format("{} {}", vendor_name, GetDriverVersionName());
    const u32 api = properties.apiVersion;
    const std::string version = fmt::format("{}.{}.{}", ApiMajor(api), ApiMinor(api), ApiPatch(api));
    const std::string extensions = fmt::format("{}", fmt::join(available_extensions, ", "));

    LOG_INFO(Render_Vulkan, "GPU_Vendor: {}", vendor_name);
    LOG_INFO(Render_Vulkan, "GPU_Model: {}", model);
    LOG_INFO(Render_Vulkan, "GPU_Integrated: {}", IsIntegrated() ? "Yes" : "No");
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Driver: {}", driver);
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Version: {}", version);
    LOG_INFO(Render_Vulkan, "GPU_Vulkan_Extensions: {}", extensions);
}

void Instance::CollectPhysicalMemoryInfo() {
    vk::PhysicalDeviceMemoryProperties2 memory2{};
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    // The budget record is linked only if the extension is enabled. Otherwise the driver would not
    // fill it, and a null pointer makes ComputeMemoryBudget use the heap sizes.
    if (ext.supports_memory_budget) {
        memory2.pNext = &budget;
    }
    physical_device.getMemoryProperties2(&memory2);
    MemoryBudget result = ComputeMemoryBudget(memory2.memoryProperties,
                                              ext.supports_memory_budget ? &budget : nullptr,
                                              IsIntegrated());
    // The usage and budget getters walk this list later, so they add up the same heaps that this
    // total was built from.
    valid_heaps = std::move(result.valid_heaps);
    total_memory_budget = result.total_memory_budget;
}

void Instance::CollectToolingInfo() {
    // These two drivers are not asked at all. On others a failed query is only logged, since the
    // tool list serves nothing but the log.
    if (driver_id == vk::DriverId::eAmdProprietary || driver_id == vk::DriverId::eIntelProprietaryWindows) {
        return;
    }
    auto [result, tools] = physical_device.getToolProperties();
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "Could not get Vulkan tool properties: {}", vk::to_string(result));
        return;
    }
    for (const vk::PhysicalDeviceToolProperties& tool : tools) {
        LOG_INFO(Render_Vulkan, "Attached debugging tool: {}", tool.name.data());
    }
}

// Asks the driver again on each call and sums the usage of the heaps chosen at start-up. A result
// of 0 can also mean that the budget extension is not enabled.
u64 Instance::GetDeviceMemoryUsage() const {
    if (!ext.supports_memory_budget) {
        return 0;
    }
    vk::PhysicalDeviceMemoryProperties2 memory2{};
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    memory2.pNext = &budget;
    physical_device.getMemoryProperties2(&memory2);
    u64 usage = 0;
    for (const u64 heap : valid_heaps) {
        usage += budget.heapUsage[heap];
    }
    return usage;
}

// Sums the plain heap budgets at this moment, without the reserve ComputeMemoryBudget takes off.
// For a discrete GPU with one heap and a 16 GiB budget this gives 16 GiB where total_memory_budget
// would hold 15. Returns 0 without the budget extension.
u64 Instance::GetDeviceMemoryBudgetNow() const {
    if (!ext.supports_memory_budget) {
        return 0;
    }
    vk::PhysicalDeviceMemoryProperties2 memory2{};
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget{};
    memory2.pNext = &budget;
    physical_device.getMemoryProperties2(&memory2);
    u64 total = 0;
    for (const u64 heap : valid_heaps) {
        total += budget.heapBudget[heap];
    }
    return total;
}

namespace {

// Formats outside the two guest tables; the last is a substitute GetSupportedFormat may return.
constexpr std::array misc_formats{
    vk::Format::eA2R10G10B10UnormPack32,
    vk::Format::eB8G8R8A8Unorm,
    vk::Format::eB8G8R8A8Srgb,
    vk::Format::eD24UnormS8Uint,
};

} // namespace

// Builds a table from format to properties out of the surface formats, the depth formats and
// misc_formats. GetFormatFeatureFlags asserts on a format that is not in it, so a format used
// elsewhere must be added to one of these sources.
std::unordered_map<vk::Format, vk::FormatProperties3> Instance::GetFormatProperties(
    vk::PhysicalDevice physical) {
    std::unordered_map<vk::Format, vk::FormatProperties3> table;
    const auto query = [&](vk::Format format) {
        // A format that occurs in more than one row is queried just once.
        if (table.contains(format)) {
            return;
        }
        // FormatProperties3 carries the 64-bit feature flags that the rest of the class compares
        // against; the older record at the head of the chain is needed only for the call.
        vk::StructureChain<vk::FormatProperties2, vk::FormatProperties3> chain{};
        physical.getFormatProperties2(format, &chain.get<vk::FormatProperties2>());
        table.emplace(format, chain.get<vk::FormatProperties3>());
    };
    for (const LiverpoolToVK::SurfaceFormatInfo& row : LiverpoolToVK::SurfaceFormats()) {
        query(row.vk_format);
    }
    for (const LiverpoolToVK::DepthFormatInfo& row : LiverpoolToVK::DepthFormats()) {
        query(row.vk_format);
    }
    for (const vk::Format format : misc_formats) {
        query(format);
    }
    return table;
}

void Instance::CollectImageFormatInfo() {
    const vk::PhysicalDeviceImageFormatInfo2 block_texel_view_info{
        .format = vk::Format::eBc1RgbaUnormBlock,
        .type = vk::ImageType::e2D,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eSampled,
        .flags = vk::ImageCreateFlagBits::eBlockTexelViewCompatible,
    };
    vk::ImageFormatProperties2 image_properties{};
    // One case, a sampled 2D BC1 image, stands for block texel views as a whole. Only the result
    // code matters; the returned properties are not read.
    supports_block_texel_view =
        physical_device.getImageFormatProperties2(&block_texel_view_info, &image_properties) ==
        vk::Result::eSuccess;
    LOG_INFO(Render_Vulkan, "Block Texel View support: {}",
             supports_block_texel_view ? "Yes" : "No");

    // A row the device serves only in part: an info line, counted for the start-up summary.
    const auto note = [this](const char* kind, const char* first, u32 first_value,
                             const char* second, u32 second_value, vk::Format format,
                             vk::FormatFeatureFlags2 wanted) {
        // A row without a Vulkan format has nothing to check; IsFormatSupported treats it the same
        // way.
        if (format == vk::Format::eUndefined) {
            return;
        }
        // Keeps the wanted bits the device does not have: wanting sampling and blending on a
        // format that can only be sampled leaves blending.
        const vk::FormatFeatureFlags2 missing = wanted & ~GetFormatFeatureFlags(format);
        if (!missing) {
            return;
        }
        // Counts table rows, not distinct formats, so one format that falls short in two rows adds
        // two.
        ++unavailable_formats;
        LOG_INFO(Render_Vulkan,
                 "{} format {}={}, {}={} is not fully supported (vk_format={}, missing features={})",
                 kind, first, first_value, second, second_value, vk::to_string(format),
                 vk::to_string(missing));
    };
    for (const LiverpoolToVK::SurfaceFormatInfo& row : LiverpoolToVK::SurfaceFormats()) {
        note("Surface", "data_format", static_cast<u32>(row.data_format), "number_format",
             static_cast<u32>(row.number_format), row.vk_format, row.flags);
    }
    for (const LiverpoolToVK::DepthFormatInfo& row : LiverpoolToVK::DepthFormats()) {
        note("Depth", "z_format", static_cast<u32>(row.z_format), "stencil_format",
             static_cast<u32>(row.stencil_format), row.vk_format, row.flags);
    }
}

// Joins the features for optimally tiled images with those for buffers, because callers pass flags
// of both kinds. Linear tiling is left out, so a yes from here says nothing about linear images.
vk::FormatFeatureFlags2 Instance::GetFormatFeatureFlags(vk::Format format) const {
    const auto it = format_properties.find(format);
    ASSERT_MSG(it != format_properties.end(), "Properties of format {} have not been queried.",
               vk::to_string(format));
    return it->second.optimalTilingFeatures | it->second.bufferFeatures;
}

// True only if all the requested flags are present; one missing bit is enough for false. An
// undefined format passes without a lookup, so it does not reach the assert on unqueried formats.
bool Instance::IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    if (format == vk::Format::eUndefined) {
        return true;
    }
    return (GetFormatFeatureFlags(format) & flags) == flags;
}

// Returns the format itself, or a substitute that has all the flags. If no substitute fits, the
// original comes back, so getting the input back is no proof that the device supports it.
vk::Format Instance::GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const {
    if (IsFormatSupported(format, flags)) {
        return format;
    }
    switch (format) {
    // The substitute has the same bytes per texel, but the hardware no longer converts from sRGB
    // when it reads.
    case vk::Format::eR8Srgb:
        return IsFormatSupported(vk::Format::eR8Unorm, flags) ? vk::Format::eR8Unorm : format;
    case vk::Format::eR8G8Srgb:
        return IsFormatSupported(vk::Format::eR8G8Unorm, flags) ? vk::Format::eR8G8Unorm : format;
    // Tries the 24-bit format first and then the 32-bit float one; both keep a stencil part.
    // Either one widens the depth aspect from 2 to 4 bytes per texel in buffer copies, as
    // BufferImageCopyByteSize counts it, so sizes must be taken from the returned format.
    case vk::Format::eD16UnormS8Uint:
        if (IsFormatSupported(vk::Format::eD24UnormS8Uint, flags)) {
            return vk::Format::eD24UnormS8Uint;
        }
        if (IsFormatSupported(vk::Format::eD32SfloatS8Uint, flags)) {
            return vk::Format::eD32SfloatS8Uint;
        }
        return format;
    default:
        return format;
    }
}

} // namespace Vulkan
