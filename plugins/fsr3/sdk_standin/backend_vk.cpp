// The stand-in SDK's Vulkan backend: device handle, backend interface and the backend contexts
// that live in the caller's scratch memory. Every device-level call goes through the device's
// own getDeviceProcAddr; nothing here waits on the device.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "ffx_sdk.h"

namespace {

// Device-level functions the backend calls.
#define FFX_STANDIN_DEVICE_FUNCTIONS(X)                                                                     \
    X(vkCreateImage) X(vkDestroyImage) X(vkGetImageMemoryRequirements) X(vkAllocateMemory) X(vkFreeMemory) \
    X(vkBindImageMemory) X(vkCreateImageView) X(vkDestroyImageView) X(vkCreateSampler) X(vkDestroySampler) \
    X(vkCreateDescriptorSetLayout) X(vkDestroyDescriptorSetLayout) X(vkCreatePipelineLayout)                \
    X(vkDestroyPipelineLayout) X(vkCreateShaderModule) X(vkDestroyShaderModule) X(vkCreateComputePipelines) \
    X(vkDestroyPipeline) X(vkCreateDescriptorPool) X(vkDestroyDescriptorPool) X(vkResetDescriptorPool)     \
    X(vkAllocateDescriptorSets) X(vkUpdateDescriptorSets) X(vkCmdPipelineBarrier) X(vkCmdBindPipeline)     \
    X(vkCmdBindDescriptorSets) X(vkCmdPushConstants) X(vkCmdDispatch) X(vkCmdClearColorImage)

// The same list that declares these pointers also loads them in ffxGetInterfaceVK, so a new device
// function needs one new entry there and nothing here. That load fails as a whole if a single
// pointer comes back null, which is why the code below calls them without checking.
struct DeviceFunctions {
#define FFX_STANDIN_MEMBER(name) PFN_##name name = nullptr;
    FFX_STANDIN_DEVICE_FUNCTIONS(FFX_STANDIN_MEMBER)
#undef FFX_STANDIN_MEMBER
};

// A pipeline whose creation fails keeps its place until the context is released, so failed
// attempts count against this limit too.
constexpr std::uint32_t kMaxPipelines = 4;
// Owned and registered resources share this limit: with 6 owned ones, a frame can register 10
// more.
constexpr std::uint32_t kMaxResources = 16;
constexpr std::uint32_t kMaxJobs = 8;
// A registered resource gets at most one sampled and one storage view in a frame, so two per
// resource cover the worst case of 32.
constexpr std::uint32_t kMaxFrameViews = 2 * kMaxResources;
// A compute job allocates one descriptor set and a clear allocates none, so the number of jobs
// bounds the number of sets.
constexpr std::uint32_t kMaxSetsPerFrame = kMaxJobs;

// What RecordCompute needs to bind and dispatch one compute shader. A binding's place in
// `bindings` is both its binding number in the shader and the place of its resource in a job's
// resource list.
struct Pipeline {
    VkDescriptorSetLayout setLayout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    FfxBindingKind bindings[FFX_MAX_JOB_BINDINGS] = {};
    std::uint32_t bindingCount = 0;
    std::uint32_t pushConstantBytes = 0;
};

// A resource of the backend context: the effect's own (`owned`, kept until the context ends) or
// a caller's, registered for the frame being recorded.
struct Resource {
    // For a registered resource the image stays the caller's: ReleaseContext destroys images of
    // owned resources only.
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;  // owned resources only
    VkFormat format = VK_FORMAT_UNDEFINED;
    FfxResourceDescription description{};
    // Both views are made by ViewFor at the first binding of their kind and then reused. Views of
    // an owned resource live as long as it does; those of a registered one are also listed in the
    // frame slot, which destroys them later.
    VkImageView sampledView = VK_NULL_HANDLE;
    VkImageView storageView = VK_NULL_HANDLE;
    std::uint32_t givenState = 0;    // the state it returns to at the end of a frame
    // Runs ahead of the command buffer: Barriers::Transition updates it when a barrier is
    // collected, before the barrier is recorded.
    std::uint32_t currentState = 0;  // as recorded so far
    bool undefined = false;          // its contents may be discarded at its next transition
    bool owned = false;
};

// Objects that the GPU may still use after a frame has been recorded. They can't be freed when the
// frame closes, so they stay here until the same slot comes round again in OpenFrame or the
// context is released.
struct FrameSlot {
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkImageView views[kMaxFrameViews] = {};
    std::uint32_t viewCount = 0;
};

// State of one effect. Pipelines and owned resources are created first, outside a frame. The first
// registration or scheduled job then opens a frame, further ones add to it, and ExecuteGpuJobs
// records the jobs in the order they were scheduled and closes it. Resource and pipeline indices
// handed to the caller are positions in the arrays here.
struct BackendContext {
    bool used = false;
    VkSampler sampler = VK_NULL_HANDLE;
    Pipeline pipelines[kMaxPipelines];
    std::uint32_t pipelineCount = 0;
    Resource resources[kMaxResources];
    // Registered resources start at this index, so it must not change while a frame is open;
    // CreateResource refuses to run then.
    std::uint32_t ownedCount = 0;      // owned resources come first
    std::uint32_t resourceCount = 0;   // owned and registered
    FrameSlot frames[FFX_MAX_QUEUED_FRAMES];
    // Its remainder by FFX_MAX_QUEUED_FRAMES picks the slot in `frames`. It advances in
    // CloseFrame, so it stays the same from the opening of a frame to the end of its recording.
    std::uint64_t frameIndex = 0;
    bool frameOpen = false;
    FfxGpuJobDescription jobs[kMaxJobs];
    std::uint32_t jobCount = 0;
    // Sum of the sizes Vulkan required for the owned images; registered images aren't counted.
    std::uint64_t memoryBytes = 0;
};

// Marks scratch memory that ffxGetInterfaceVK has set up. It is set to zero when loading the
// functions fails, so that ScratchOf turns the buffer down.
constexpr std::uint32_t kScratchMagic = 0x46465853;  // "SXFF"

// Header at the start of the scratch memory, shared by the contexts behind it. The device
// description is a copy, and the functions below use this copy rather than the caller's structure.
struct Scratch {
    std::uint32_t magic = kScratchMagic;
    std::uint32_t contextCount = 0;
    VkDeviceContext device{};
    DeviceFunctions fn{};
    VkPhysicalDeviceMemoryProperties memory{};
    std::uint32_t maxImageDimension2D = 0;
};

// The backend contexts follow the header in the scratch memory.
constexpr std::size_t kContextsOffset =
    (sizeof(Scratch) + alignof(BackendContext) - 1) / alignof(BackendContext) * alignof(BackendContext);

// The offset is the header size rounded up to the alignment of a context: a header of 100 bytes
// and an alignment of 8 would give (100 + 7) / 8 * 8 = 104. The array of contexts follows without
// gaps.
std::size_t ScratchBytes(std::size_t contextCount) {
    return kContextsOffset + contextCount * sizeof(BackendContext);
}

// Relies on ffxGetInterfaceVK having constructed the contexts in place, and on the scratch memory
// being aligned, since the offset is a multiple of the context's alignment only relative to the
// start of the buffer.
BackendContext* Contexts(Scratch* scratch) {
    return reinterpret_cast<BackendContext*>(reinterpret_cast<std::byte*>(scratch) + kContextsOffset);
}

// The backend's state is found through the scratch pointer alone, so a copied interface structure
// works on the same contexts as the original.
Scratch* ScratchOf(FfxInterface* backend) {
    if (!backend || !backend->scratchBuffer) {
        return nullptr;
    }
    auto* scratch = static_cast<Scratch*>(backend->scratchBuffer);
    return scratch->magic == kScratchMagic ? scratch : nullptr;
}

// Gives null for an unusable interface, an id past the end and a slot that isn't in use, so an id
// is refused once its context has been destroyed, until the slot is taken again. `scratch_out` is
// written only on success.
BackendContext* ContextOf(FfxInterface* backend, std::uint32_t id, Scratch** scratch_out = nullptr) {
    Scratch* scratch = ScratchOf(backend);
    if (!scratch || id >= scratch->contextCount || !Contexts(scratch)[id].used) {
        return nullptr;
    }
    if (scratch_out) {
        *scratch_out = scratch;
    }
    return &Contexts(scratch)[id];
}

// Anything but VK_SUCCESS counts as a failure here. The VK_ERROR_TOO_MANY_OBJECTS that ViewFor can
// return, for instance, becomes FFX_ERROR_BACKEND_API_ERROR.
FfxErrorCode FromVk(VkResult result) {
    if (result == VK_SUCCESS) {
        return FFX_OK;
    }
    if (result == VK_ERROR_OUT_OF_HOST_MEMORY || result == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
        return FFX_ERROR_OUT_OF_MEMORY;
    }
    return FFX_ERROR_BACKEND_API_ERROR;
}

// Surface formats and their Vulkan formats, one table both ways.
struct FormatPair {
    FfxSurfaceFormat ffx;
    VkFormat vk;
};
// A format without an entry can't be used: CreateResource and RegisterResource reject it. Both
// searches take the first match, so a format should appear once on each side.
constexpr FormatPair kFormats[] = {
    {FFX_SURFACE_FORMAT_R32G32B32A32_FLOAT, VK_FORMAT_R32G32B32A32_SFLOAT},
    {FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, VK_FORMAT_R16G16B16A16_SFLOAT},
    {FFX_SURFACE_FORMAT_R32G32_FLOAT, VK_FORMAT_R32G32_SFLOAT},
    {FFX_SURFACE_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
    {FFX_SURFACE_FORMAT_R16G16_FLOAT, VK_FORMAT_R16G16_SFLOAT},
    {FFX_SURFACE_FORMAT_R16G16_SINT, VK_FORMAT_R16G16_SINT},
    {FFX_SURFACE_FORMAT_R8G8_UNORM, VK_FORMAT_R8G8_UNORM},
    {FFX_SURFACE_FORMAT_R32_UINT, VK_FORMAT_R32_UINT},
    {FFX_SURFACE_FORMAT_R32_FLOAT, VK_FORMAT_R32_SFLOAT},
    {FFX_SURFACE_FORMAT_R16_FLOAT, VK_FORMAT_R16_SFLOAT},
    {FFX_SURFACE_FORMAT_R16_SNORM, VK_FORMAT_R16_SNORM},
    {FFX_SURFACE_FORMAT_R8_UNORM, VK_FORMAT_R8_UNORM},
};

// VK_FORMAT_UNDEFINED is the signal for an unsupported format, which callers have to test before
// they use the result.
VkFormat ToVkFormat(FfxSurfaceFormat format) {
    for (const FormatPair& pair : kFormats) {
        if (pair.ffx == format) {
            return pair.vk;
        }
    }
    return VK_FORMAT_UNDEFINED;
}

FfxSurfaceFormat ToSurfaceFormat(VkFormat format) {
    for (const FormatPair& pair : kFormats) {
        if (pair.vk == format) {
            return pair.ffx;
        }
    }
    return FFX_SURFACE_FORMAT_UNKNOWN;
}

// What a state means for a barrier: the layout, and the stages and accesses of its use.
struct StateUse {
    VkImageLayout layout;
    VkPipelineStageFlags stages;
    VkAccessFlags access;
};

// The one place that ties states to Vulkan. Barriers and the layouts written into descriptors both
// come from it, so they agree. The switch compares whole values: a combination of state bits
// without a case of its own is treated as common, with the general layout and the widest stages
// and accesses.
StateUse UseOf(std::uint32_t state) {
    constexpr VkPipelineStageFlags compute = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
    constexpr VkPipelineStageFlags transfer = VK_PIPELINE_STAGE_TRANSFER_BIT;
    switch (state) {
    case FFX_RESOURCE_STATE_UNORDERED_ACCESS:
        return {VK_IMAGE_LAYOUT_GENERAL, compute, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT};
    case FFX_RESOURCE_STATE_COMPUTE_READ:
        return {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, compute, VK_ACCESS_SHADER_READ_BIT};
    case FFX_RESOURCE_STATE_GENERIC_READ:
        // One layout has to serve both shader reads and copies out of the image, hence the general
        // one.
        return {VK_IMAGE_LAYOUT_GENERAL, compute | transfer, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_TRANSFER_READ_BIT};
    case FFX_RESOURCE_STATE_COPY_SRC:
        return {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, transfer, VK_ACCESS_TRANSFER_READ_BIT};
    case FFX_RESOURCE_STATE_COPY_DEST:
        return {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, transfer, VK_ACCESS_TRANSFER_WRITE_BIT};
    case FFX_RESOURCE_STATE_RENDER_TARGET:
        return {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT};
    case FFX_RESOURCE_STATE_DEPTH_ATTACHMENT:
        return {VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT};
    case FFX_RESOURCE_STATE_PRESENT:
        // The presentation engine is ordered by semaphores, not by barriers.
        return {VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0};
    default:  // common: any use
        return {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT};
    }
}

// Derived from the access mask, so a state added to UseOf needs no second entry here. Common
// counts as writing because its mask includes memory writes.
bool Writes(std::uint32_t state) {
    return (UseOf(state).access & (VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT |
                                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT |
                                   VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_MEMORY_WRITE_BIT)) != 0;
}

// Collects the barriers of one point in the recording.
class Barriers {
public:
    // Moves the resource to `state`; a barrier is needed unless both states only read and share
    // a layout.
    void Transition(Resource& r, std::uint32_t state) {
        // Both uses must be looked up before `currentState` is overwritten below.
        const StateUse from = UseOf(r.currentState);
        const StateUse to = UseOf(state);
        // Repeating a read state needs no barrier. Repeating a writing state does, although the
        // layout stays the same: two dispatches that write one image in a row would otherwise be
        // unordered. Undefined contents also force a barrier, because the image isn't in the
        // layout of its current state yet.
        if (!r.undefined && r.currentState == state && !Writes(state)) {
            return;
        }
        VkImageMemoryBarrier& b = barriers_[count_++];
        b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
        // With undefined contents there are no earlier writes to make visible, so the barrier
        // names no source access, starts from the undefined layout and takes the top of the pipe
        // as its source stage. Vulkan may then discard what the image held.
        b.srcAccessMask = r.undefined ? 0 : from.access;
        b.dstAccessMask = to.access;
        b.oldLayout = r.undefined ? VK_IMAGE_LAYOUT_UNDEFINED : from.layout;
        b.newLayout = to.layout;
        b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.image = r.image;
        // Covers all mip levels and layers although the views and clears use the first only, so
        // that one state describes the whole image.
        b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
        // The stages of all collected barriers are merged, since a single pipeline barrier command
        // has one source and one destination mask.
        src_ |= r.undefined ? VkPipelineStageFlags{VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT} : from.stages;
        dst_ |= to.stages;
        // From here on the resource counts as being in the new state, so Record has to run before
        // the command that depends on it. The contents are defined from now on, and later
        // transitions keep them.
        r.currentState = state;
        r.undefined = false;
    }

    // Emits what has been collected as one command and empties the collection, so the same object
    // serves the whole recording. With nothing collected it records nothing, as a barrier with
    // empty stage masks wouldn't be valid.
    void Record(const DeviceFunctions& fn, VkCommandBuffer cmd) {
        if (count_ == 0) {
            return;
        }
        fn.vkCmdPipelineBarrier(cmd, src_, dst_, 0, 0, nullptr, 0, nullptr, count_, barriers_);
        count_ = 0;
        src_ = 0;
        dst_ = 0;
    }

private:
    // Barriers of a job that failed before Record may still be waiting here when ExecuteGpuJobs
    // adds those that restore the states, so there is room for more than one per resource.
    VkImageMemoryBarrier barriers_[kMaxResources * 2];
    std::uint32_t count_ = 0;
    VkPipelineStageFlags src_ = 0;
    VkPipelineStageFlags dst_ = 0;
};

// Takes the first allowed type that is device local, or else the lowest allowed one. With allowed
// bits 0110 and only type 2 device local, type 0 is skipped, type 1 is remembered and type 2 is
// returned; were type 2 not device local, the answer would be 1. UINT32_MAX means that no type is
// allowed.
std::uint32_t ChooseMemoryType(const VkPhysicalDeviceMemoryProperties& memory, std::uint32_t allowed) {
    std::uint32_t first = UINT32_MAX;
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        if (!(allowed & (1u << i))) {
            continue;
        }
        if (memory.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) {
            return i;
        }
        first = std::min(first, i);
    }
    return first;
}

// Limits the view to the single usage it is bound for instead of letting it inherit every usage of
// the image. Vulkan requires that usage to be among those the image was created with, which for a
// registered image is up to the caller.
VkResult MakeView(const Scratch& s, const Resource& r, VkImageUsageFlags usage, VkImageView* view) {
    VkImageViewUsageCreateInfo usage_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO};
    usage_info.usage = usage;
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.pNext = &usage_info;
    info.image = r.image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = r.format;
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return s.fn.vkCreateImageView(s.device.vkDevice, &info, nullptr, view);
}

// Setting the count back to zero makes a second call harmless, for example when OpenFrame is tried
// again after a failed pool reset.
void DestroyFrameViews(const Scratch& s, FrameSlot& frame) {
    for (std::uint32_t i = 0; i < frame.viewCount; ++i) {
        s.fn.vkDestroyImageView(s.device.vkDevice, frame.views[i], nullptr);
        frame.views[i] = VK_NULL_HANDLE;
    }
    frame.viewCount = 0;
}

// Starts recording a frame in the next slot: what that slot held belongs to a frame that, by the
// queued-frame rule, has finished executing.
FfxErrorCode OpenFrame(const Scratch& s, BackendContext& c) {
    // Registration and scheduling both call this, and whichever comes first opens the frame; the
    // others must not clear what has been gathered since.
    if (c.frameOpen) {
        return FFX_OK;
    }
    // Slots are used in turn: frame FFX_MAX_QUEUED_FRAMES lands in slot 0 again, where the views
    // and descriptor sets of frame 0 are still kept. The caller must not let more frames than that
    // be in flight, as nothing here checks it.
    FrameSlot& frame = c.frames[c.frameIndex % FFX_MAX_QUEUED_FRAMES];
    DestroyFrameViews(s, frame);
    // Frees all sets of the earlier frame at once, which is why RecordCompute never frees one. On
    // failure the frame stays closed and the next call starts over with the same slot.
    if (const VkResult result = s.fn.vkResetDescriptorPool(s.device.vkDevice, frame.pool, 0); result != VK_SUCCESS) {
        return FromVk(result);
    }
    c.resourceCount = c.ownedCount;
    c.jobCount = 0;
    c.frameOpen = true;
    return FFX_OK;
}

// Leaves the frame: the registered resources are forgotten and the next frame takes the next slot.
void CloseFrame(BackendContext& c) {
    // Cutting the count back is enough to forget the registered resources, because
    // RegisterResource overwrites an entry before it is used again. Their views stay listed in the
    // frame slot, since the GPU has yet to use them.
    c.resourceCount = c.ownedCount;
    c.jobCount = 0;
    c.frameOpen = false;
    ++c.frameIndex;
}

// Returns the resource's cached view of the wanted kind, creating it on first use. The reference
// writes straight into the resource, so a second job in the frame that binds it the same way gets
// the same view.
VkResult ViewFor(const Scratch& s, BackendContext& c, Resource& r, FfxBindingKind kind, VkImageView* out) {
    VkImageView& view = kind == FFX_BINDING_STORAGE_IMAGE ? r.storageView : r.sampledView;
    if (!view) {
        const VkImageUsageFlags usage =
            kind == FFX_BINDING_STORAGE_IMAGE ? VK_IMAGE_USAGE_STORAGE_BIT : VK_IMAGE_USAGE_SAMPLED_BIT;
        FrameSlot& frame = c.frames[c.frameIndex % FFX_MAX_QUEUED_FRAMES];
        // Tested before the view is created, so a full list can't leave a view that no slot would
        // destroy.
        if (!r.owned && frame.viewCount == kMaxFrameViews) {
            return VK_ERROR_TOO_MANY_OBJECTS;
        }
        if (const VkResult result = MakeView(s, r, usage, &view); result != VK_SUCCESS) {
            return result;
        }
        // An owned resource keeps its view in its own entry and ReleaseContext destroys it there;
        // listing it in the slot as well would destroy it twice.
        if (!r.owned) {
            frame.views[frame.viewCount++] = view;
        }
    }
    *out = view;
    return VK_SUCCESS;
}

// Destroys everything the context holds and marks its slot as free. It also serves contexts that
// were only partly built, because Vulkan ignores null handles in destroy calls. The GPU must have
// finished with all of these objects, as there is no wait here.
void ReleaseContext(const Scratch& s, BackendContext& c) {
    const VkDevice device = s.device.vkDevice;
    for (FrameSlot& frame : c.frames) {
        DestroyFrameViews(s, frame);
        s.fn.vkDestroyDescriptorPool(device, frame.pool, nullptr);
    }
    // Stops at the owned resources. Views of registered ones were destroyed with the frame slots
    // above, and their images belong to the caller.
    for (std::uint32_t i = 0; i < c.ownedCount; ++i) {
        Resource& r = c.resources[i];
        s.fn.vkDestroyImageView(device, r.sampledView, nullptr);
        s.fn.vkDestroyImageView(device, r.storageView, nullptr);
        s.fn.vkDestroyImage(device, r.image, nullptr);
        s.fn.vkFreeMemory(device, r.memory, nullptr);
    }
    for (std::uint32_t i = 0; i < c.pipelineCount; ++i) {
        Pipeline& p = c.pipelines[i];
        s.fn.vkDestroyPipeline(device, p.pipeline, nullptr);
        s.fn.vkDestroyPipelineLayout(device, p.layout, nullptr);
        s.fn.vkDestroyDescriptorSetLayout(device, p.setLayout, nullptr);
    }
    // Comes after the set layouts, which refer to the sampler as an immutable one.
    s.fn.vkDestroySampler(device, c.sampler, nullptr);
    // Resets `used` as well, which is what makes the id available to CreateBackendContext again.
    c = BackendContext{};
}

// ---------------------------------------------------------------------------------------------
// The interface's functions.

FfxErrorCode CreateBackendContext(FfxInterface* backend, std::uint32_t* effectContextId) {
    Scratch* s = ScratchOf(backend);
    if (!s || !effectContextId) {
        return FFX_ERROR_INVALID_POINTER;
    }
    // Takes the lowest free slot, so ids of destroyed contexts are given out again. If contexts 0
    // and 2 are in use, the next one gets id 1.
    std::uint32_t id = 0;
    while (id < s->contextCount && Contexts(s)[id].used) {
        ++id;
    }
    if (id == s->contextCount) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    BackendContext& c = Contexts(s)[id];
    c = BackendContext{};
    // Set before any Vulkan object exists; on failure ReleaseContext clears it again together with
    // the rest.
    c.used = true;

    VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // Shaders get single texels with coordinates clamped to the edge, so any filtering has to be
    // done in the shader itself.
    sampler.magFilter = VK_FILTER_NEAREST;
    sampler.minFilter = VK_FILTER_NEAREST;
    sampler.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    VkResult result = s->fn.vkCreateSampler(s->device.vkDevice, &sampler, nullptr, &c.sampler);

    // Sized for the extreme case in which every job of a frame uses all its bindings for one type
    // of descriptor, so a full frame fits whatever the mix of the two types.
    const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kMaxSetsPerFrame * FFX_MAX_JOB_BINDINGS},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, kMaxSetsPerFrame * FFX_MAX_JOB_BINDINGS},
    };
    VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool.maxSets = kMaxSetsPerFrame;
    pool.poolSizeCount = 2;
    pool.pPoolSizes = sizes;
    // After the first failure the remaining slots are skipped and keep their null pools, which the
    // release below can handle.
    for (FrameSlot& frame : c.frames) {
        if (result == VK_SUCCESS) {
            result = s->fn.vkCreateDescriptorPool(s->device.vkDevice, &pool, nullptr, &frame.pool);
        }
    }
    if (result != VK_SUCCESS) {
        ReleaseContext(*s, c);
        return FromVk(result);
    }
    *effectContextId = id;
    return FFX_OK;
}

// The caller has to make sure that no submitted frame of this context is still executing.
FfxErrorCode DestroyBackendContext(FfxInterface* backend, std::uint32_t effectContextId) {
    Scratch* s = nullptr;
    BackendContext* c = ContextOf(backend, effectContextId, &s);
    if (!c) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    ReleaseContext(*s, *c);
    return FFX_OK;
}

FfxErrorCode CreatePipeline(FfxInterface* backend, std::uint32_t effectContextId,
                            const FfxPipelineDescription* description, std::uint32_t* pipeline) {
    Scratch* s = nullptr;
    BackendContext* c = ContextOf(backend, effectContextId, &s);
    // As in the functions below, an unknown context gives an invalid argument, while a null
    // pointer for a valid context gives an invalid pointer.
    if (!c || !description || !pipeline || !description->spirv) {
        return c ? FFX_ERROR_INVALID_POINTER : FFX_ERROR_INVALID_ARGUMENT;
    }
    // These limits protect the fixed arrays here and in RecordCompute, which are indexed up to the
    // binding count without further checks.
    if (c->pipelineCount == kMaxPipelines || description->bindingCount > FFX_MAX_JOB_BINDINGS ||
        description->pushConstantBytes > FFX_MAX_PUSH_CONSTANT_BYTES) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    // Counted at once, so that a failure below leaves its objects to the context's release.
    Pipeline& p = c->pipelines[c->pipelineCount++];
    p.bindingCount = description->bindingCount;
    p.pushConstantBytes = description->pushConstantBytes;
    VkDescriptorSetLayoutBinding bindings[FFX_MAX_JOB_BINDINGS];
    for (std::uint32_t i = 0; i < p.bindingCount; ++i) {
        p.bindings[i] = description->bindings[i];
        // Any kind other than a sampled image is bound as a storage image. The sampler is built
        // into the layout as immutable, so RecordCompute writes its descriptors without one.
        const bool sampled = p.bindings[i] == FFX_BINDING_SAMPLED_IMAGE;
        bindings[i] = {i, sampled ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1,
                       VK_SHADER_STAGE_COMPUTE_BIT, sampled ? &c->sampler : nullptr};
    }
    const VkDevice device = s->device.vkDevice;
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    set_info.bindingCount = p.bindingCount;
    set_info.pBindings = bindings;
    VkResult result = s->fn.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &p.setLayout);
    if (result != VK_SUCCESS) {
        return FromVk(result);
    }
    // Vulkan doesn't allow an empty push constant range, so for a shader without constants the
    // range count below is zero and this structure is ignored.
    const VkPushConstantRange push{VK_SHADER_STAGE_COMPUTE_BIT, 0, p.pushConstantBytes};
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &p.setLayout;
    layout_info.pushConstantRangeCount = p.pushConstantBytes ? 1 : 0;
    layout_info.pPushConstantRanges = &push;
    if (result = s->fn.vkCreatePipelineLayout(device, &layout_info, nullptr, &p.layout); result != VK_SUCCESS) {
        return FromVk(result);
    }
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // Vulkan takes the size in bytes, whereas the description counts 32-bit words: 300 words
    // become 1200 bytes.
    module_info.codeSize = description->spirvWords * sizeof(std::uint32_t);
    module_info.pCode = description->spirv;
    VkShaderModule module = VK_NULL_HANDLE;
    if (result = s->fn.vkCreateShaderModule(device, &module_info, nullptr, &module); result != VK_SUCCESS) {
        return FromVk(result);
    }
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = "main";
    info.layout = p.layout;
    result = s->fn.vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &p.pipeline);
    // The module is needed only while the pipeline is being created, so it goes whether or not
    // that succeeded.
    s->fn.vkDestroyShaderModule(device, module, nullptr);
    if (result != VK_SUCCESS) {
        return FromVk(result);
    }
    *pipeline = c->pipelineCount - 1;
    return FFX_OK;
}

// Creates an image that belongs to the context, with its own memory allocation. The returned index
// stays valid until the context is destroyed, unlike one from RegisterResource, which ends with
// its frame.
FfxErrorCode CreateResource(FfxInterface* backend, std::uint32_t effectContextId,
                            const FfxResourceDescription* description, FfxResourceStates initialState,
                            std::uint32_t* index) {
    Scratch* s = nullptr;
    BackendContext* c = ContextOf(backend, effectContextId, &s);
    if (!c || !description || !index) {
        return c ? FFX_ERROR_INVALID_POINTER : FFX_ERROR_INVALID_ARGUMENT;
    }
    const VkFormat format = ToVkFormat(description->format);
    if (description->type != FFX_RESOURCE_TYPE_TEXTURE2D || format == VK_FORMAT_UNDEFINED) {
        return FFX_ERROR_INVALID_ENUM;
    }
    if (description->width == 0 || description->height == 0) {
        return FFX_ERROR_INVALID_SIZE;
    }
    if (description->width > s->maxImageDimension2D || description->height > s->maxImageDimension2D) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    // Registered resources sit right behind the owned ones, so a new owned resource during an open
    // frame would overwrite the first of them and shift the meaning of indices already given out.
    if (c->frameOpen || c->ownedCount == kMaxResources) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    // Counted at once, so that a failure below leaves its objects to the context's release.
    Resource& r = c->resources[c->ownedCount++];
    c->resourceCount = c->ownedCount;
    r.owned = true;
    r.format = format;
    r.description = *description;
    // No layout change is recorded at creation. The initial state is only noted, as the one the
    // image returns to at the end of each frame that uses it.
    r.givenState = r.currentState = initialState;
    // Makes the first transition start from the undefined layout, which is the layout the image is
    // created in.
    r.undefined = true;

    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {description->width, description->height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Sampling and being cleared are possible for every owned image, the latter through the
    // transfer usage. Storage has to be asked for in the description; without it the image can't
    // be bound as a storage image.
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    if (description->usage & FFX_RESOURCE_USAGE_UAV) {
        info.usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    }
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    const VkDevice device = s->device.vkDevice;
    VkResult result = s->fn.vkCreateImage(device, &info, nullptr, &r.image);
    if (result != VK_SUCCESS) {
        return FromVk(result);
    }
    VkMemoryRequirements requirements;
    s->fn.vkGetImageMemoryRequirements(device, r.image, &requirements);
    VkMemoryAllocateInfo allocation{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    allocation.allocationSize = requirements.size;
    allocation.memoryTypeIndex = ChooseMemoryType(s->memory, requirements.memoryTypeBits);
    // Must be caught before the allocation, where this value would be an invalid index.
    if (allocation.memoryTypeIndex == UINT32_MAX) {
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    if (result = s->fn.vkAllocateMemory(device, &allocation, nullptr, &r.memory); result != VK_SUCCESS) {
        return FromVk(result);
    }
    if (result = s->fn.vkBindImageMemory(device, r.image, r.memory, 0); result != VK_SUCCESS) {
        return FromVk(result);
    }
    // Reached only when the memory is bound, so the total leaves out resources whose creation
    // failed. The required size may exceed width * height * texel size because of alignment and
    // tiling.
    c->memoryBytes += requirements.size;
    *index = c->ownedCount - 1;
    return FFX_OK;
}

// Makes a caller's image usable by the jobs of the current frame, opening the frame if necessary.
// The index is valid until ExecuteGpuJobs closes the frame, so images have to be registered again
// for each one.
FfxErrorCode RegisterResource(FfxInterface* backend, std::uint32_t effectContextId, const FfxResource* resource,
                              std::uint32_t* index) {
    Scratch* s = nullptr;
    BackendContext* c = ContextOf(backend, effectContextId, &s);
    if (!c || !resource || !index || !resource->resource) {
        return c ? FFX_ERROR_INVALID_POINTER : FFX_ERROR_INVALID_ARGUMENT;
    }
    const VkFormat format = ToVkFormat(resource->description.format);
    if (resource->description.type != FFX_RESOURCE_TYPE_TEXTURE2D || format == VK_FORMAT_UNDEFINED) {
        return FFX_ERROR_INVALID_ENUM;
    }
    // Comes after the checks, so a rejected resource doesn't open a frame, and before the count is
    // read, because opening sets it back to the owned resources.
    if (const FfxErrorCode error = OpenFrame(*s, *c); error != FFX_OK) {
        return error;
    }
    if (c->resourceCount == kMaxResources) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    Resource& r = c->resources[c->resourceCount];
    // Clears the view handles left by the resource that had this entry in an earlier frame;
    // ViewFor would otherwise return a view of that other image.
    r = Resource{};
    r.image = static_cast<VkImage>(resource->resource);
    r.format = format;
    r.description = resource->description;
    // The state must be the one the image will really be in when the command buffer runs, as the
    // first barrier starts from it and the last one leads back to it.
    r.givenState = r.currentState = resource->state;
    r.undefined = (resource->description.flags & FFX_RESOURCE_FLAGS_UNDEFINED) != 0;
    *index = c->resourceCount++;
    return FFX_OK;
}

// Checks and stores a job; nothing is recorded until ExecuteGpuJobs. All the checks are made here,
// so the recording can use the indices as they are.
FfxErrorCode ScheduleGpuJob(FfxInterface* backend, std::uint32_t effectContextId, const FfxGpuJobDescription* job) {
    Scratch* s = nullptr;
    BackendContext* c = ContextOf(backend, effectContextId, &s);
    if (!c || !job) {
        return c ? FFX_ERROR_INVALID_POINTER : FFX_ERROR_INVALID_ARGUMENT;
    }
    // Has to precede the index checks below: opening the frame drops the resources of the previous
    // one, so their indices are refused unless they are registered anew.
    if (const FfxErrorCode error = OpenFrame(*s, *c); error != FFX_OK) {
        return error;
    }
    if (c->jobCount == kMaxJobs) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    const bool compute = job->type == FFX_GPU_JOB_COMPUTE;
    // A compute job must name as many resources as its pipeline has bindings, because
    // RecordCompute pairs them by position. The pipeline index is tested first, as the second test
    // reads that pipeline. A clear takes exactly one resource.
    if ((compute && (job->pipeline >= c->pipelineCount ||
                     job->resourceCount != c->pipelines[job->pipeline].bindingCount)) ||
        (!compute && (job->type != FFX_GPU_JOB_CLEAR_FLOAT || job->resourceCount != 1))) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // Compared with what is registered so far, so a resource has to be registered before the first
    // job that uses it.
    for (std::uint32_t i = 0; i < job->resourceCount; ++i) {
        if (job->resources[i] >= c->resourceCount) {
            return FFX_ERROR_INVALID_ARGUMENT;
        }
    }
    c->jobs[c->jobCount++] = *job;
    return FFX_OK;
}

// Records one dispatch. The loop collects the transitions and descriptors of all bindings, then
// the barriers are recorded together, ahead of the dispatch that relies on them. A failure returns
// before any command of this job is recorded, with its transitions still waiting in `barriers`.
FfxErrorCode RecordCompute(const Scratch& s, BackendContext& c, VkCommandBuffer cmd, const FfxGpuJobDescription& job,
                           Barriers& barriers) {
    const Pipeline& p = c.pipelines[job.pipeline];
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    // The set isn't freed here; it lasts until this slot is opened again and its pool is reset.
    alloc.descriptorPool = c.frames[c.frameIndex % FFX_MAX_QUEUED_FRAMES].pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &p.setLayout;
    if (const VkResult result = s.fn.vkAllocateDescriptorSets(s.device.vkDevice, &alloc, &set); result != VK_SUCCESS) {
        return FromVk(result);
    }
    VkDescriptorImageInfo images[FFX_MAX_JOB_BINDINGS];
    VkWriteDescriptorSet writes[FFX_MAX_JOB_BINDINGS];
    for (std::uint32_t i = 0; i < p.bindingCount; ++i) {
        Resource& r = c.resources[job.resources[i]];
        const bool sampled = p.bindings[i] == FFX_BINDING_SAMPLED_IMAGE;
        // A sampled read needs a read state; one that already includes compute reads is kept.
        std::uint32_t state = FFX_RESOURCE_STATE_UNORDERED_ACCESS;
        if (sampled) {
            // The test looks at a bit, so a wider read state that contains it passes and saves a
            // barrier here and another at the end of the frame. Undefined contents always take the
            // plain compute read state, because a transition is needed in any case.
            state = (r.currentState & FFX_RESOURCE_STATE_COMPUTE_READ) && !r.undefined ? r.currentState
                                                                                        : FFX_RESOURCE_STATE_COMPUTE_READ;
        }
        barriers.Transition(r, state);
        // The layout must match the one the transition above leads to, so both are taken from the
        // same state. The sampler stays null because the set layout already contains it.
        images[i] = {VK_NULL_HANDLE, VK_NULL_HANDLE, UseOf(state).layout};
        if (const VkResult result = ViewFor(s, c, r, p.bindings[i], &images[i].imageView); result != VK_SUCCESS) {
            return FromVk(result);
        }
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstSet = set;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = sampled ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        writes[i].pImageInfo = &images[i];
    }
    // Done after the loop, when all entries are complete, and before the set is bound.
    s.fn.vkUpdateDescriptorSets(s.device.vkDevice, p.bindingCount, writes, 0, nullptr);
    barriers.Record(s.fn, cmd);
    s.fn.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.pipeline);
    s.fn.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, p.layout, 0, 1, &set, 0, nullptr);
    if (p.pushConstantBytes) {
        s.fn.vkCmdPushConstants(cmd, p.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, p.pushConstantBytes, job.pushConstants);
    }
    s.fn.vkCmdDispatch(cmd, job.groups[0], job.groups[1], job.groups[2]);
    return FFX_OK;
}

// Records the scheduled jobs into the caller's command buffer, which must be in the recording
// state, and closes the frame. Submission is left to the caller. The result is that of the first
// job to fail; the jobs after it are skipped.
FfxErrorCode ExecuteGpuJobs(FfxInterface* backend, std::uint32_t effectContextId, FfxCommandList commandList) {
    Scratch* s = nullptr;
    BackendContext* c = ContextOf(backend, effectContextId, &s);
    if (!c) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    // With neither a resource registered nor a job scheduled there is nothing to record, and the
    // frame index doesn't advance.
    if (!c->frameOpen) {
        return FFX_OK;
    }
    if (!commandList) {  // the frame is dropped unrecorded
        CloseFrame(*c);
        return FFX_OK;
    }
    auto* cmd = static_cast<VkCommandBuffer>(commandList);
    // Shared by all jobs and by the restoring step at the end, so transitions that a failed job
    // left waiting are still recorded.
    Barriers barriers;
    FfxErrorCode error = FFX_OK;
    for (std::uint32_t j = 0; j < c->jobCount && error == FFX_OK; ++j) {
        const FfxGpuJobDescription& job = c->jobs[j];
        if (job.type == FFX_GPU_JOB_COMPUTE) {
            error = RecordCompute(*s, *c, cmd, job, barriers);
            continue;
        }
        Resource& r = c->resources[job.resources[0]];
        // Two clears of one image in a row still get a barrier between them, since this state
        // writes.
        barriers.Transition(r, FFX_RESOURCE_STATE_COPY_DEST);
        barriers.Record(s->fn, cmd);
        VkClearColorValue value;
        // The bits are copied unchanged into the union, from which Vulkan reads the member that
        // suits the image's format.
        std::memcpy(value.uint32, job.clearValue, sizeof(value.uint32));
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        s->fn.vkCmdClearColorImage(cmd, r.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1, &range);
    }
    // Every resource goes back to the state it was given in, also after a failure, so that what
    // was recorded stays consistent with the states the caller relies on.
    for (std::uint32_t i = 0; i < c->resourceCount; ++i) {
        Resource& r = c->resources[i];
        // Resources that no job touched still have their given state and get no barrier. Those
        // still marked undefined are left alone, as they have no contents to keep and haven't been
        // moved to a layout yet.
        if (r.currentState != r.givenState && !r.undefined) {
            barriers.Transition(r, r.givenState);
        }
    }
    barriers.Record(s->fn, cmd);
    // Also runs after a failure, so the next registration or job begins a new frame in the next
    // slot.
    CloseFrame(*c);
    return error;
}

FfxErrorCode GetGpuMemoryUsage(FfxInterface* backend, std::uint32_t effectContextId, std::uint64_t* totalBytes) {
    BackendContext* c = ContextOf(backend, effectContextId);
    if (!c || !totalBytes) {
        return c ? FFX_ERROR_INVALID_POINTER : FFX_ERROR_INVALID_ARGUMENT;
    }
    *totalBytes = c->memoryBytes;
    return FFX_OK;
}

} // namespace

// Zero stands for invalid arguments. Otherwise the size depends on the number of contexts alone;
// the physical device is only checked for null.
std::size_t ffxGetScratchMemorySizeVK(VkPhysicalDevice physicalDevice, std::size_t contextCount) {
    if (!physicalDevice || contextCount == 0) {
        return 0;
    }
    return ScratchBytes(contextCount);
}

// The handle is the pointer itself, so the structure has to exist at least until ffxGetInterfaceVK
// has copied it.
FfxDevice ffxGetDeviceVK(VkDeviceContext* context) {
    return context;
}

// Builds the backend inside the caller's scratch memory and fills in the interface. The interface
// is written last, so a failed call leaves it as it was. The scratch memory must stay in place
// while the interface is in use, and its contexts must be destroyed before it is freed or set up
// again, as the handles of their Vulkan objects are kept nowhere else.
FfxErrorCode ffxGetInterfaceVK(FfxInterface* backendInterface, FfxDevice device, void* scratchBuffer,
                               std::size_t scratchBufferSize, std::size_t contextCount) {
    if (!backendInterface || !scratchBuffer) {
        return FFX_ERROR_INVALID_POINTER;
    }
    const auto* context = static_cast<const VkDeviceContext*>(device);
    if (!context || !context->vkDevice || !context->vkPhysicalDevice || !context->vkDeviceProcAddr) {
        return FFX_ERROR_NULL_DEVICE;
    }
    // Checked first because the header and contexts are constructed directly at this address.
    if (reinterpret_cast<std::uintptr_t>(scratchBuffer) % 32 != 0) {
        return FFX_ERROR_INVALID_ALIGNMENT;
    }
    if (contextCount == 0 || scratchBufferSize < ScratchBytes(contextCount)) {
        return FFX_ERROR_INSUFFICIENT_MEMORY;
    }
    auto* scratch = new (scratchBuffer) Scratch{};
    scratch->contextCount = static_cast<std::uint32_t>(contextCount);
    for (std::size_t i = 0; i < contextCount; ++i) {
        // Starts the lifetime of each context with `used` false, which is the state
        // CreateBackendContext looks for.
        new (&Contexts(scratch)[i]) BackendContext{};
    }
    scratch->device = *context;
    bool complete = true;
#define FFX_STANDIN_LOAD(name)                                                                              \
    scratch->fn.name = reinterpret_cast<PFN_##name>(context->vkDeviceProcAddr(context->vkDevice, #name)); \
    complete = complete && scratch->fn.name != nullptr;
    // Goes through the whole list even after a missing function; a single null pointer is enough
    // to clear `complete`.
    FFX_STANDIN_DEVICE_FUNCTIONS(FFX_STANDIN_LOAD)
#undef FFX_STANDIN_LOAD
    if (!complete) {
        scratch->magic = 0;
        return FFX_ERROR_INCOMPLETE_INTERFACE;
    }
    // These two are instance-level functions, called directly instead of through the device's
    // loader. Their results are kept so that CreateResource needs no further queries.
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(context->vkPhysicalDevice, &properties);
    scratch->maxImageDimension2D = properties.limits.maxImageDimension2D;
    vkGetPhysicalDeviceMemoryProperties(context->vkPhysicalDevice, &scratch->memory);

    *backendInterface = FfxInterface{};
    backendInterface->fpCreateBackendContext = CreateBackendContext;
    backendInterface->fpDestroyBackendContext = DestroyBackendContext;
    backendInterface->fpCreatePipeline = CreatePipeline;
    backendInterface->fpCreateResource = CreateResource;
    backendInterface->fpRegisterResource = RegisterResource;
    backendInterface->fpScheduleGpuJob = ScheduleGpuJob;
    backendInterface->fpExecuteGpuJobs = ExecuteGpuJobs;
    backendInterface->fpGetGpuMemoryUsage = GetGpuMemoryUsage;
    backendInterface->device = device;
    backendInterface->scratchBuffer = scratchBuffer;
    backendInterface->scratchBufferSize = scratchBufferSize;
    return FFX_OK;
}

FfxCommandList ffxGetCommandListVK(VkCommandBuffer commandBuffer) {
    return commandBuffer;
}

// Translates Vulkan's creation parameters into the description that RegisterResource expects. A
// format outside the table becomes unknown, and registration then rejects it.
FfxResourceDescription ffxGetImageResourceDescriptionVK(VkImage image, VkImageCreateInfo createInfo,
                                                        std::uint32_t additionalUsages) {
    FfxResourceDescription description;
    if (!image) {
        return description;
    }
    description.type = FFX_RESOURCE_TYPE_TEXTURE2D;
    description.format = ToSurfaceFormat(createInfo.format);
    description.width = createInfo.extent.width;
    description.height = createInfo.extent.height;
    // Holds the number of array layers, not the depth of the extent.
    description.depth = createInfo.arrayLayers;
    description.mipCount = createInfo.mipLevels;
    // Starts from the caller's extra usages; the tests below only add bits to them.
    description.usage = additionalUsages;
    if (createInfo.usage & VK_IMAGE_USAGE_STORAGE_BIT) {
        description.usage |= FFX_RESOURCE_USAGE_UAV;
    }
    if (createInfo.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) {
        description.usage |= FFX_RESOURCE_USAGE_RENDERTARGET;
    }
    if (createInfo.usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) {
        description.usage |= FFX_RESOURCE_USAGE_DEPTHTARGET;
    }
    return description;
}

// Bundles the values without checking them; RegisterResource does that. The state has to describe
// the image as it will be when the recorded commands run.
FfxResource ffxGetResourceVK(void* vkResource, FfxResourceDescription description, const wchar_t* name,
                             FfxResourceStates state) {
    FfxResource resource;
    resource.resource = vkResource;
    resource.description = description;
    resource.state = state;
    if (name) {
        std::size_t i = 0;
        // Keeps one element free for the terminator and cuts longer names. With room for 4
        // characters, "abcdef" would be stored as "abc": the loop ends at i = 3, where the
        // terminator goes.
        for (; name[i] && i + 1 < std::size(resource.name); ++i) {
            resource.name[i] = name[i];
        }
        resource.name[i] = L'\0';
    }
    return resource;
}
