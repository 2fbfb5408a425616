// The overlay's own Dear ImGui renderer on dynamic rendering: the font atlas and pictures as
// sampled images with one descriptor set each (pool of 128), per-frame vertex and index buffers
// from the renderer's allocator, one pipeline (push-constant transform, scissor per command).
// Everything the GPU may still read is freed only once the scheduler's tick shows it is done.
#pragma once

#include <memory>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"

struct ImDrawData;

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace Ps4Overlay {

class OverlayRenderer {
public:
    // Makes the pipeline for colour attachments of `color_format`; Ok() says whether it worked.
    OverlayRenderer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                    vk::Format color_format);
    ~OverlayRenderer();

    OverlayRenderer(const OverlayRenderer&) = delete;
    OverlayRenderer& operator=(const OverlayRenderer&) = delete;

    bool Ok() const {
        return ok;
    }

    // A texture of RGBA pixels (rows of width * 4 bytes) for the UI; uploaded with the next
    // recorded frame. Its UI identifier, or null when it cannot be made.
    void* CreateTexture(u32 width, u32 height, const u8* rgba);
    // Hands a texture back; it is destroyed once the GPU is done with the frames that used it.
    void RetireTexture(void* texture);
    // True once every retired texture has been destroyed.
    bool RetiredTexturesReleased() const {
        return retired.empty();
    }
    // Destroys what the GPU no longer uses (retired textures, old frame buffers).
    void CollectGarbage();

    // Records the UI's draw data into `cmdbuf` over `view` (in the colour-attachment layout,
    // contents kept): pending uploads first, then one rendering scope of the whole extent.
    void Record(vk::CommandBuffer cmdbuf, vk::ImageView view, vk::Extent2D extent,
                const ImDrawData* draw_data);

private:
    struct Texture;
    struct FrameBuffers;

    bool CreatePipeline(vk::Format color_format);
    void RecordUploads(vk::CommandBuffer cmdbuf);
    void RecordDraws(vk::CommandBuffer cmdbuf, vk::Extent2D extent, const ImDrawData* draw_data);
    FrameBuffers* TakeFrameBuffers(vk::DeviceSize vertex_bytes, vk::DeviceSize index_bytes);
    void DestroyTexture(Texture* texture);

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    vk::Device device;
    Vulkan::MemoryAllocator& allocator;
    bool ok = false;

    vk::UniqueSampler sampler;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniqueDescriptorPool descriptor_pool;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniquePipeline pipeline;

    std::vector<Texture*> pending_uploads;
    std::vector<Texture*> staged; // uploads recorded, staging buffers not yet freed
    struct Retired {
        Texture* texture;
        u64 tick;
    };
    std::vector<Retired> retired;
    std::vector<std::unique_ptr<FrameBuffers>> frames;
};

} // namespace Ps4Overlay
