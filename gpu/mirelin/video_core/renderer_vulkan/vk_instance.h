// The one object through which the GPU half reaches Vulkan: instance, chosen physical device,
// logical device and queues, memory allocator, and what the rest of the system needs to know
// about the device.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_amd_paths.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "shim/window_system_info.h"

namespace Vulkan {

#if VARDENNE_HAS_KHR_PIPELINE_BINARY
using PipelineBinaryKey = vk::PipelineBinaryKeyKHR;
#else
// The headers predate pipeline binaries; the key keeps its shape so callers need not care.
struct PipelineBinaryKey {
    u32 keySize = 0;
    std::array<u8, 32> key{};
};
#endif

// Device facts that decide which physical device is used.
struct PhysicalDeviceRankRecord {
    u64 position = 0;
    vk::PhysicalDeviceProperties properties{};
    vk::PhysicalDeviceMemoryProperties memory_properties{};
};

// Position of the device chosen by `index` (used when it names a device) or by ranking.
// Prints the "not in the device list" line when a non-negative index names no device.
u64 ChoosePhysicalDevice(std::span<const PhysicalDeviceRankRecord> records, s32 index);

// The driver version in the vendor's own numbering.
std::string GetDriverVersionName(u32 driver_version, vk::DriverId driver_id);

struct QueueFamilyChoice {
    std::optional<u32> graphics;
    // Empty when no family offers sparse binding.
    std::optional<u32> sparse;
};
QueueFamilyChoice ChooseQueueFamilies(std::span<const vk::QueueFamilyProperties> families);

struct MemoryBudget {
    std::vector<u64> valid_heaps;
    u64 total_memory_budget = 0;
};
// `budget` is the driver's budget record when the memory-budget extension is enabled.
MemoryBudget ComputeMemoryBudget(const vk::PhysicalDeviceMemoryProperties& memory_properties,
                                 const vk::PhysicalDeviceMemoryBudgetPropertiesEXT* budget,
                                 bool integrated);

bool UseVertexInputDynamicState(u32 vendor_id, const char* override_text);

// Optional device extensions that were enabled, and capabilities that come with them.
struct DeviceExtensionFlags {
    bool custom_border_color = false;
    bool fragment_shader_barycentric = false;
    bool amd_shader_explicit_vertex_parameter = false;
    bool depth_clip_control = false;
    bool depth_clip_enable = false;
    bool dynamic_state_3 = false;
    bool depth_range_unrestricted = false;
    bool vertex_input_dynamic_state = false;
    bool list_restart = false;
    bool provoking_vertex = false;
    bool shader_stencil_export = false;
    bool image_load_store_lod = false;
    bool amd_gcn_shader = false;
    bool amd_shader_trinary_minmax = false;
    bool nv_framebuffer_mixed_samples = false;
    bool amd_mixed_attachment_samples = false;
    bool shader_atomic_float = false;
    bool shader_atomic_float2 = false;
    bool workgroup_memory_explicit_layout = false;
    bool maintenance_5 = false;
    bool pipeline_binaries = false;
    bool maintenance_8 = false;
    bool attachment_feedback_loop = false;
    bool image_2d_view_of_3d = false;
    bool image_view_min_lod = false;
    bool shader_clock = false;
    bool full_screen_exclusive = false;
    bool pipeline_executable_properties = false;
    bool amd_shader_info = false;
    bool compute_shader_derivatives = false;
    bool mixed_float_dot_product = false;
    bool supports_memory_budget = false;
    // Device memory imported from host allocations (the buffer cache's host-mirror arenas).
    bool external_memory_host = false;
};

// Feature records read from the physical device before extensions are chosen. Records of
// extensions the device does not offer stay zero.
struct DeviceFeatureQuery {
    vk::PhysicalDeviceFeatures2 features2{};
    vk::PhysicalDeviceVulkan11Features vk11{};
    vk::PhysicalDeviceVulkan12Features vk12{};
    vk::PhysicalDeviceVulkan13Features vk13{};
    vk::PhysicalDeviceRobustness2FeaturesEXT robustness2{};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state_3{};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart{};
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT shader_atomic_float2{};
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup_memory_explicit_layout{};
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT image_2d_view_of_3d{};
    vk::PhysicalDeviceShaderClockFeaturesKHR shader_clock{};
#if VARDENNE_HAS_KHR_COMPUTE_SHADER_DERIVATIVES
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesKHR compute_shader_derivatives{};
#endif
#if VARDENNE_HAS_VALVE_MIXED_FLOAT_DOT_PRODUCT
    vk::PhysicalDeviceShaderMixedFloatDotProductFeaturesVALVE mixed_float_dot_product{};
#endif
#if VARDENNE_HAS_KHR_PIPELINE_BINARY
    vk::PhysicalDevicePipelineBinaryFeaturesKHR pipeline_binary{};
#endif
#if VARDENNE_HAS_KHR_MAINTENANCE5
    vk::PhysicalDeviceMaintenance5FeaturesKHR maintenance5{};
#endif
    vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR pipeline_executable{};

    bool PipelineBinariesFeature() const;
    bool Maintenance5Feature() const;
    bool MixedFloatDotProductFeature() const;
};

// Everything the choice of device extensions depends on besides the device's features.
struct DeviceExtensionRequest {
    std::vector<std::string> available;
    u32 vendor_id = 0;
    // VARDENNE_PIPELINE_BINARIES is unset or does not begin with "0".
    bool pipeline_binaries_requested = true;
    // Value of VARDENNE_VERTEX_INPUT_DYNAMIC_STATE, or null.
    const char* vertex_input_override = nullptr;
    AmdPathsOff::Flags amd_paths_off{};
    // VARDENNE_WAVE_STATS begins with "1".
    bool wave_stats = false;
    // The instance offers what full-screen exclusive needs (Windows windows only).
    bool full_screen_exclusive_candidate = false;
};

// The enabled device extension list; names stay owned by the caller.
class DeviceExtensionList {
public:
    static constexpr std::size_t Capacity = 96;

    explicit DeviceExtensionList(std::span<const std::string> available) : available{available} {}

    // Enables the extension when the device offers it, logging either way: an optional
    // extension the device lacks is an info line and counted (the start-up summary line gives the
    // count), a required one a warning.
    bool Add(const char* name, bool required = false);
    // Counts and logs an optional extension that these headers do not know.
    void NoteUnavailable(const char* name);
    std::size_t UnavailableCount() const {
        return unavailable;
    }
    // Enables the extension unless an equal name is already enabled.
    bool AddUnique(const char* name);
    bool Contains(std::string_view name) const;
    void RemoveLast() {
        names.pop_back();
    }
    const std::vector<const char*>& Names() const {
        return names;
    }

private:
    std::span<const std::string> available;
    std::vector<const char*> names;
    std::size_t unavailable = 0;
};

struct DeviceExtensionPlan {
    DeviceExtensionFlags flags{};
    // Set when a required extension or feature is missing; nothing after it was tried.
    std::string missing_extension;
    std::string missing_feature;
};

// Steps through the required and optional device extensions in their fixed sequence,
// appending to `list` and deciding the flags.
DeviceExtensionPlan NegotiateDeviceExtensions(const DeviceExtensionRequest& request,
                                              const DeviceFeatureQuery& query,
                                              DeviceExtensionList& list);

class Instance {
public:
    Instance(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
             bool enable_validation, bool enable_crash_diagnostic = false);
    ~Instance();

    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    Instance(Instance&&) = delete;
    Instance& operator=(Instance&&) = delete;

    std::string GetDriverVersionName() const;

    vk::Instance GetInstance() const {
        return *instance;
    }
    vk::PhysicalDevice GetPhysicalDevice() const {
        return physical_device;
    }
    vk::Device GetDevice() const {
        return *device;
    }
    MemoryAllocator* GetAllocator() const {
        return allocator.get();
    }
    std::span<const vk::PhysicalDevice> GetPhysicalDevices() const {
        return physical_devices;
    }
    u32 GetGraphicsQueueFamilyIndex() const {
        return queue_family_index;
    }
    u32 GetPresentQueueFamilyIndex() const {
        return queue_family_index;
    }
    vk::Queue GetGraphicsQueue() const {
        return graphics_queue;
    }
    vk::Queue GetPresentQueue() const {
        return present_queue;
    }
    // Null when the device has no sparse-binding queue family.
    vk::Queue GetSparseQueue() const {
        return sparse_queue;
    }
    void* GetProfilerContext() const {
        return profiler_context;
    }
    const PipelineBinaryKey& GetPipelineBinaryGlobalKey() const {
        return pipeline_binary_global_key;
    }
    u32 GetVendorID() const {
        return properties.vendorID;
    }
    u32 GetDeviceID() const {
        return properties.deviceID;
    }
    u32 GetDriverVersion() const {
        return properties.driverVersion;
    }
    u32 ApiVersion() const {
        return properties.apiVersion;
    }
    vk::DriverId GetDriverID() const {
        return driver_id;
    }
    std::string_view GetVendorName() const {
        return vendor_name;
    }
    std::string_view GetModelName() const {
        return properties.deviceName;
    }
    std::span<const std::string> GetAvailableExtensions() const {
        return available_extensions;
    }
    bool IsIntegrated() const {
        return properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu;
    }

    u64 UniformMinAlignment() const {
        return properties.limits.minUniformBufferOffsetAlignment;
    }
    u64 StorageMinAlignment() const {
        return properties.limits.minStorageBufferOffsetAlignment;
    }
    u64 StorageMaxRange() const {
        return properties.limits.maxStorageBufferRange;
    }
    std::array<u32, 3> MaxComputeWorkGroupCount() const {
        const auto& count = properties.limits.maxComputeWorkGroupCount;
        return {count[0], count[1], count[2]};
    }
    u64 NonCoherentAtomSize() const {
        return properties.limits.nonCoherentAtomSize;
    }
    u32 MaxComputeSharedMemorySize() const {
        return properties.limits.maxComputeSharedMemorySize;
    }
    float MaxSamplerLodBias() const {
        return properties.limits.maxSamplerLodBias;
    }
    float MaxSamplerAnisotropy() const {
        return properties.limits.maxSamplerAnisotropy;
    }
    u32 GetMaxViewportWidth() const {
        return properties.limits.maxViewportDimensions[0];
    }
    u32 GetMaxViewportHeight() const {
        return properties.limits.maxViewportDimensions[1];
    }
    u32 GetMaxFramebufferWidth() const {
        return properties.limits.maxFramebufferWidth;
    }
    u32 GetMaxFramebufferHeight() const {
        return properties.limits.maxFramebufferHeight;
    }
    vk::SampleCountFlags GetColorSampleCounts() const {
        return properties.limits.framebufferColorSampleCounts;
    }
    vk::SampleCountFlags GetDepthSampleCounts() const {
        return properties.limits.framebufferDepthSampleCounts;
    }
    vk::SampleCountFlags GetStencilSampleCounts() const {
        return properties.limits.framebufferStencilSampleCounts;
    }
    u32 GetMaxSamplerAllocationCount() const;
    u32 SubgroupSize() const {
        return vk11_props.subgroupSize;
    }
    u64 MaxMemoryAllocationSize() const {
        return vk11_props.maxMemoryAllocationSize;
    }
    // Buffers with sparse binding and residency, and a queue to bind them on.
    bool IsSparseResidencySupported() const {
        return features.sparseBinding && features.sparseResidencyBuffer && sparse_queue;
    }
    bool IsExternalMemoryHostSupported() const {
        return ext.external_memory_host;
    }
    // Alignment of host pointers and sizes imported as device memory; 0 without the extension.
    u64 GetMinImportedHostPointerAlignment() const {
        return min_imported_host_pointer_alignment;
    }
    u64 GetMaxBufferSize() const {
        return vk13_props.maxBufferSize;
    }
    u32 MaxPushDescriptors() const {
        return push_descriptor_props.maxPushDescriptors;
    }
    const vk::PhysicalDeviceVulkan12Properties& GetVk12Properties() const {
        return vk12_props;
    }
    const vk::PhysicalDeviceMemoryProperties& GetMemoryProperties() const {
        return memory_properties;
    }

    bool IsAnisotropicFilteringSupported() const {
        return features.samplerAnisotropy;
    }
    const vk::PhysicalDeviceLimits& GetLimits() const {
        return properties.limits;
    }
    bool IsWideLinesSupported() const {
        return features.wideLines;
    }
    bool IsDepthBoundsSupported() const {
        return features.depthBounds;
    }
    bool IsGeometryStageSupported() const {
        return features.geometryShader;
    }
    bool IsTessellationSupported() const {
        return features.tessellationShader;
    }
    bool IsLogicOpSupported() const {
        return features.logicOp;
    }
    bool IsShaderClipDistanceSupported() const {
        return features.shaderClipDistance;
    }
    bool IsShaderFloat64Supported() const {
        return features.shaderFloat64;
    }
    bool IsShaderInt64Supported() const {
        return features.shaderInt64;
    }
    bool IsShaderInt16Supported() const {
        return features.shaderInt16;
    }
    bool IsStorageImageWriteWithoutFormatEnabled() const {
        return features.shaderStorageImageWriteWithoutFormat;
    }
    bool IsShaderFloat16Supported() const {
        return vk12_features.shaderFloat16;
    }
    bool IsShaderFloat16Enabled() const {
        return vk12_features.shaderFloat16;
    }
    bool IsShaderInt8Supported() const {
        return vk12_features.shaderInt8;
    }
    bool IsBufferInt64AtomicsSupported() const {
        return vk12_features.shaderBufferInt64Atomics;
    }
    bool IsSharedInt64AtomicsSupported() const {
        return vk12_features.shaderSharedInt64Atomics;
    }
    bool IsSubgroupSizeControlEnabled() const {
        return vk13_features.subgroupSizeControl;
    }
    // Subgroup size control is on and a required size of 64 is within the device's range.
    bool IsSubgroupSize64Supported() const {
        return vk13_features.subgroupSizeControl && vk13_props.maxSubgroupSize >= 64;
    }
    bool IsMaintenance4Supported() const {
        return vk13_features.maintenance4;
    }

    bool IsMaintenance8Supported() const {
        return ext.maintenance_8;
    }
    bool IsAttachmentFeedbackLoopLayoutSupported() const {
        return ext.attachment_feedback_loop;
    }
    bool IsCustomBorderColorSupported() const {
        return ext.custom_border_color;
    }
    bool IsShaderStencilExportSupported() const {
        return ext.shader_stencil_export;
    }
    bool IsDepthClipControlSupported() const {
        return ext.depth_clip_control;
    }
    bool IsDepthClipEnableSupported() const {
        return ext.depth_clip_enable;
    }
    bool IsDepthRangeUnrestrictedSupported() const {
        return ext.depth_range_unrestricted;
    }
    bool IsExtendedDynamicState3Supported() const {
        return ext.dynamic_state_3;
    }
    bool IsVertexInputDynamicState() const {
        return ext.vertex_input_dynamic_state;
    }
    bool IsFragmentShaderBarycentricSupported() const {
        return ext.fragment_shader_barycentric;
    }
    bool IsAmdShaderExplicitVertexParameterSupported() const {
        return ext.amd_shader_explicit_vertex_parameter;
    }
    bool IsListRestartSupported() const {
        return ext.list_restart;
    }
    // List topologies restart only with the feature as well.
    bool IsListTopologyRestartSupported() const {
        return ext.list_restart && list_restart_features.primitiveTopologyListRestart;
    }
    bool IsProvokingVertexSupported() const {
        return ext.provoking_vertex;
    }
    bool IsImageLoadStoreLodSupported() const {
        return ext.image_load_store_lod;
    }
    bool IsAmdGcnShaderSupported() const {
        return ext.amd_gcn_shader;
    }
    bool IsAmdShaderTrinaryMinMaxSupported() const {
        return ext.amd_shader_trinary_minmax;
    }
    bool IsPipelineExecutableInfoEnabled() const {
        return ext.pipeline_executable_properties;
    }
    // The extension is enabled and the device reports its executable-information feature.
    bool IsPipelineExecutableInfoSupported() const {
        return ext.pipeline_executable_properties &&
               pipeline_executable_features.pipelineExecutableInfo;
    }
    bool IsAmdShaderInfoEnabled() const {
        return ext.amd_shader_info;
    }
    bool IsFullScreenExclusiveSupported() const {
        return ext.full_screen_exclusive;
    }
    bool IsImageViewMinLodSupported() const {
        return ext.image_view_min_lod;
    }
    bool CanReportMemoryUsage() const {
        return ext.supports_memory_budget;
    }
    bool IsPipelineBinariesEnabled() const {
        return ext.pipeline_binaries;
    }
    bool IsDynamicColorWriteMaskSupported() const {
        return ext.dynamic_state_3 && dynamic_state_3_features.extendedDynamicState3ColorWriteMask;
    }
    bool IsPatchListRestartSupported() const {
        return ext.list_restart && list_restart_features.primitiveTopologyPatchListRestart;
    }
    bool IsShaderAtomicFloatBuffer32MinMaxSupported() const {
        return ext.shader_atomic_float2 &&
               shader_atomic_float2_features.shaderBufferFloat32AtomicMinMax;
    }
    bool IsShaderAtomicFloatImage32MinMaxSupported() const {
        return ext.shader_atomic_float2 &&
               shader_atomic_float2_features.shaderImageFloat32AtomicMinMax;
    }
    bool IsWorkgroupMemoryExplicitLayoutSupported() const {
        return ext.workgroup_memory_explicit_layout &&
               workgroup_memory_explicit_layout_features.workgroupMemoryExplicitLayout16BitAccess;
    }
    bool IsShaderSubgroupClockSupported() const {
        return ext.shader_clock && shader_clock_features.shaderSubgroupClock;
    }
    bool Is2dViewOf3dSupported() const {
        return ext.image_2d_view_of_3d && image_2d_view_of_3d_features.image2DViewOf3D;
    }
    bool IsAmdMixedAttachmentSamplesSupported() const {
        return ext.amd_mixed_attachment_samples;
    }
    bool IsMixedDepthSamplesSupported() const {
        return ext.amd_mixed_attachment_samples || ext.nv_framebuffer_mixed_samples;
    }
    bool IsFsr4Int8Supported() const;
    bool IsFsr411Supported() const {
        return IsFsr4Int8Supported() && ext.mixed_float_dot_product;
    }

    u64 GetDeviceMemoryUsage() const;
    u64 GetDeviceMemoryBudgetNow() const;
    u64 GetTotalMemoryBudget() const {
        return total_memory_budget;
    }
    std::span<const u64> GetValidHeaps() const {
        return valid_heaps;
    }

    // The union of the optimal-tiling and buffer features of a format the guest tables or the
    // fixed extra formats name; any other format stops the process.
    vk::FormatFeatureFlags2 GetFormatFeatureFlags(vk::Format format) const;
    // Whether the format has every one of `flags` (always for eUndefined).
    bool IsFormatSupported(vk::Format format, vk::FormatFeatureFlags2 flags) const;
    // The format, or a substitute that has `flags` where one exists.
    vk::Format GetSupportedFormat(vk::Format format, vk::FormatFeatureFlags2 flags) const;
    bool IsBlockTexelViewSupported() const {
        return supports_block_texel_view;
    }

private:
    bool CreateDevice();
    void CollectDeviceParameters();
    void CollectPhysicalMemoryInfo();
    void CollectToolingInfo();
    void CollectImageFormatInfo();
    // One line for what the log file holds in detail: optional extensions and formats the
    // device lacks.
    void ReportUnavailable() const;
    static std::unordered_map<vk::Format, vk::FormatProperties3> GetFormatProperties(
        vk::PhysicalDevice physical);
    void CreateAllocator();
    bool InitializePipelineBinaryCache(bool supported);

    vk::UniqueInstance instance;
    vk::PhysicalDevice physical_device;
    vk::UniqueDevice device;
    vk::PhysicalDeviceProperties properties{};
    vk::PhysicalDeviceMemoryProperties memory_properties{};
    vk::PhysicalDeviceVulkan11Properties vk11_props{};
    vk::PhysicalDeviceVulkan12Properties vk12_props{};
    vk::PhysicalDeviceVulkan13Properties vk13_props{};
    vk::PhysicalDevicePushDescriptorPropertiesKHR push_descriptor_props{};
    vk::PhysicalDeviceFeatures features{};
    vk::PhysicalDeviceVulkan12Features vk12_features{};
    vk::PhysicalDeviceVulkan13Features vk13_features{};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state_3_features{};
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT shader_atomic_float2_features{};
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR
        workgroup_memory_explicit_layout_features{};
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT image_2d_view_of_3d_features{};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart_features{};
    vk::PhysicalDeviceShaderClockFeaturesKHR shader_clock_features{};
#if VARDENNE_HAS_KHR_COMPUTE_SHADER_DERIVATIVES
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesKHR compute_shader_derivatives_features{};
#endif
    vk::PhysicalDevicePipelineExecutablePropertiesFeaturesKHR pipeline_executable_features{};
    vk::DriverId driver_id{};
    vk::UniqueDebugUtilsMessengerEXT debug_callback;
    std::string vendor_name;
    std::unique_ptr<MemoryAllocator> allocator;
    vk::Queue present_queue;
    vk::Queue graphics_queue;
    vk::Queue sparse_queue;
    u64 min_imported_host_pointer_alignment = 0;
    std::vector<vk::PhysicalDevice> physical_devices;
    std::vector<std::string> available_extensions;
    void* profiler_context = nullptr;
    u32 queue_family_index = 0;
    DeviceExtensionFlags ext{};
    PipelineBinaryKey pipeline_binary_global_key{};
    bool supports_block_texel_view = false;
    std::unordered_map<vk::Format, vk::FormatProperties3> format_properties;
    std::size_t unavailable_extensions = 0;
    std::size_t unavailable_formats = 0;
    u64 total_memory_budget = 0;
    std::vector<u64> valid_heaps;
};

} // namespace Vulkan
