/*
 * Fills a shader compiler profile by asking the shared harness device what it supports. Properties
 * and features are each read with one query through a chain of linked structures, and the answers
 * are copied field by field into the profile. Capabilities that come from a device extension also
 * depend on the device offering that extension by name. The first call may create the shared
 * device, so it can throw when no usable device exists.
 */
#include "gpu_support/device_profile.h"

#include <vulkan/vulkan.h>

#include "gpu_support/vulkan_harness.h"

namespace GpuTest {

Shader::Profile DeviceProfile() {
    Device& device = Device::Get();
    const auto physical = static_cast<VkPhysicalDevice>(device.PhysicalDeviceHandle());

    // Each structure starts with its sType and zeros elsewhere, so a field that the driver does
    // not fill reads as unsupported.
    VkPhysicalDeviceFloatControlsProperties controls{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FLOAT_CONTROLS_PROPERTIES};
    VkPhysicalDeviceSubgroupProperties subgroup{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
    // The chain is linked from its tail to its head: properties, then subgroup, then controls. A
    // structure left out of it would keep its zeros.
    subgroup.pNext = &controls;
    VkPhysicalDeviceProperties2 properties{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    properties.pNext = &subgroup;
    vkGetPhysicalDeviceProperties2(physical, &properties);

    VkPhysicalDeviceShaderClockFeaturesKHR clock{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_CLOCK_FEATURES_KHR};
    VkPhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_ATOMIC_FLOAT_2_FEATURES_EXT};
    // The extension structures are chained whether or not the device offers the extension. Vulkan
    // drivers skip structure types they do not know, and the extension checks further down keep
    // the matching flags off.
    atomic_float2.pNext = &clock;
    VkPhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR explicit_layout{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_WORKGROUP_MEMORY_EXPLICIT_LAYOUT_FEATURES_KHR};
    explicit_layout.pNext = &atomic_float2;
    VkPhysicalDeviceVulkan12Features features12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    features12.pNext = &explicit_layout;
    VkPhysicalDeviceVulkan11Features features11{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    features11.pNext = &features12;
    VkPhysicalDeviceFeatures2 features{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    features.pNext = &features11;
    vkGetPhysicalDeviceFeatures2(physical, &features);

    const VkPhysicalDeviceLimits& limits = properties.properties.limits;
    const auto has = [&](const char* extension) { return device.HasExtension(extension); };
    Shader::Profile profile{};
    profile.max_viewport_width = limits.maxViewportDimensions[0];
    profile.max_viewport_height = limits.maxViewportDimensions[1];
    profile.max_shared_memory_size = limits.maxComputeSharedMemorySize;
    // A fixed value, not queried from the device; the same goes for `sparse_page_shift`.
    profile.supported_spirv = 0x10600;
    profile.subgroup_size = subgroup.subgroupSize;
    profile.sparse_page_shift = 16;
    profile.support_int8 = features12.shaderInt8;
    profile.support_int16 = features.features.shaderInt16;
    profile.support_int64 = features.features.shaderInt64;
    profile.support_float16 = features12.shaderFloat16;
    profile.support_float64 = features.features.shaderFloat64;
    // Independence has three values: none, 32-bit only and all. The last two both count as support
    // here.
    profile.supports_denorm_behavior_independence =
        controls.denormBehaviorIndependence != VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_NONE;
    profile.supports_rounding_mode_independence =
        controls.roundingModeIndependence != VK_SHADER_FLOAT_CONTROLS_INDEPENDENCE_NONE;
    // Float controls are reported per bit width, so each mode is copied separately for 16, 32 and
    // 64 bits.
    profile.support_fp16_denorm_preserve = controls.shaderDenormPreserveFloat16;
    profile.support_fp32_denorm_preserve = controls.shaderDenormPreserveFloat32;
    profile.support_fp64_denorm_preserve = controls.shaderDenormPreserveFloat64;
    profile.support_fp16_denorm_flush = controls.shaderDenormFlushToZeroFloat16;
    profile.support_fp32_denorm_flush = controls.shaderDenormFlushToZeroFloat32;
    profile.support_fp64_denorm_flush = controls.shaderDenormFlushToZeroFloat64;
    profile.support_fp16_round_to_zero = controls.shaderRoundingModeRTZFloat16;
    profile.support_fp32_round_to_zero = controls.shaderRoundingModeRTZFloat32;
    profile.support_fp64_round_to_zero = controls.shaderRoundingModeRTZFloat64;
    profile.support_fp16_signed_zero_inf_nan_preserve =
        controls.shaderSignedZeroInfNanPreserveFloat16;
    profile.support_fp32_signed_zero_inf_nan_preserve =
        controls.shaderSignedZeroInfNanPreserveFloat32;
    profile.support_fp64_signed_zero_inf_nan_preserve =
        controls.shaderSignedZeroInfNanPreserveFloat64;
    profile.supports_image_load_store_lod = has("VK_AMD_shader_image_load_store_lod");
    profile.supports_native_cube_calc = has("VK_AMD_gcn_shader");
    profile.supports_trinary_minmax = has("VK_AMD_shader_trinary_minmax");
    // Both atomic min/max flags need the extension and their own feature bit, one for buffers and
    // one for images.
    const bool float2 = has("VK_EXT_shader_atomic_float2");
    profile.supports_buffer_fp32_atomic_min_max =
        float2 && atomic_float2.shaderBufferFloat32AtomicMinMax;
    profile.supports_image_fp32_atomic_min_max =
        float2 && atomic_float2.shaderImageFloat32AtomicMinMax;
    profile.supports_buffer_int64_atomics = features12.shaderBufferInt64Atomics;
    profile.supports_shared_int64_atomics = features12.shaderSharedInt64Atomics;
    // The feature tested is the 16-bit access one, so a device with explicit layout but no 16-bit
    // access gets false.
    profile.supports_workgroup_explicit_memory_layout =
        has("VK_KHR_workgroup_memory_explicit_layout") &&
        explicit_layout.workgroupMemoryExplicitLayout16BitAccess;
    profile.supports_amd_shader_explicit_vertex_parameter =
        has("VK_AMD_shader_explicit_vertex_parameter");
    profile.supports_fragment_shader_barycentric = has("VK_KHR_fragment_shader_barycentric");
    profile.supports_shader_subgroup_clock = has("VK_KHR_shader_clock") && clock.shaderSubgroupClock;
    // With an alignment of 16 the flag is set; with 4 or less a buffer can be bound at any whole
    // 32-bit word and the flag stays off.
    profile.needs_buffer_offsets = limits.minStorageBufferOffsetAlignment > 4;
    profile.supports_shader_stencil_export = has("VK_EXT_shader_stencil_export");
    profile.supports_image_read_without_format =
        features.features.shaderStorageImageReadWithoutFormat;
    return profile;
}

} // namespace GpuTest
