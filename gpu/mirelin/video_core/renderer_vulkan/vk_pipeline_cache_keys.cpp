/*
 * Hashes a graphics key's raw bytes, matching its bytewise equality.
 */
#include "video_core/renderer_vulkan/vk_pipeline_cache_keys.h"

#include <xxhash.h>

namespace Vulkan {

u64 GraphicsPipelineKey::Hash() const {
    return XXH3_64bits(this, sizeof(GraphicsPipelineKey));
}

} // namespace Vulkan
