// Parts of the portable layer that its tests reach on their own: the result translations, the
// memory-type choice and the capability rules over facts gathered from a device.
#pragma once

#include <cstdint>

#include "ffx_sdk.h"
#include "ffx_vk_portable.h"

namespace FfxVkPortable {

// An SDK error (0 or 0x80000000 + n) as a layer result.
FfxVkPortableResult FromSdkError(FfxErrorCode error);
// A failed Vulkan call of the layer's own as a layer result.
FfxVkPortableResult FromVkResult(VkResult result);

// The memory type for one of the layer's images: among the types in `allowedTypes`, in index
// sequence and skipping AMD device-coherent ones unless `firstCapabilityWord` is 1, the first
// device-local one, else the first one; -1 when there is none.
std::int32_t ChooseMemoryType(const VkPhysicalDeviceMemoryProperties& memory, std::uint32_t allowedTypes,
                              std::uint32_t firstCapabilityWord);

// The formats the upscaler needs, with their optimal-tiling features, in the sequence tested.
struct RequiredFormat {
    VkFormat format;
    VkFormatFeatureFlags features;
};
extern const RequiredFormat kRequiredFormats[12];

// What the capability query reads from a device. The structures past `features` are filled only
// for a device of Vulkan 1.2 or later (and those of extensions only when the device has them).
struct DeviceFacts {
    VkPhysicalDeviceProperties properties{};
    bool computeQueue = false;
    VkFormatFeatureFlags formatFeatures[12] = {};  // of kRequiredFormats, in its sequence
    VkPhysicalDeviceFeatures features{};
    VkPhysicalDeviceSubgroupProperties subgroup{};
    VkPhysicalDeviceSubgroupSizeControlProperties subgroupSizeControl{};
    VkPhysicalDeviceSubgroupSizeControlFeatures subgroupSizeControlFeatures{};
    VkPhysicalDeviceShaderIntegerDotProductProperties integerDotProduct{};
    VkPhysicalDeviceShaderIntegerDotProductFeatures integerDotProductFeatures{};
    VkPhysicalDeviceSynchronization2Features synchronization2{};
    VkPhysicalDeviceVulkan12Features vulkan12{};
};

DeviceFacts GatherDeviceFacts(VkPhysicalDevice physicalDevice);
// Fills a zeroed record by the capability rules.
void EvaluateCapabilities(const DeviceFacts& facts, FfxVkPortableDeviceCapabilities* capabilities);

} // namespace FfxVkPortable
