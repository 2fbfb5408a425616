/* A fixture upscaler plug-in, built in several kinds from this one file (see CMakeLists.txt):
 * a conforming one, one reporting another interface version, one without the get-api export,
 * ones needing instance or device extensions, nameless ones and ones whose listings fail or
 * give counts without names.
 * Its dispatch clears `output` to the colour the test sets, copies `color` into it, blits
 * `motion` or `depth` into it, or fails, as the test sets, and it keeps its calls in the record
 * that `vardenne_fixture_state` returns. Plain C: it compiles the interface header as C. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fixture_state.h"

#ifndef FIXTURE_ABI_VERSION
/* The build may define another value. get_api accepts a request by the header's version but
   reports this one, so such a build passes the request check and then hands out a table that
   carries a different version. */
#define FIXTURE_ABI_VERSION VARDENNE_UPSCALE_ABI_VERSION
#endif

/* The one record of the loaded library, shared by its entry points. They read `mode`, `hook` and
   `clear_colour` from it and write the call counts and the latest device, config, frame and
   context. It starts zeroed, so there is no hook at first. Nothing here resets or locks it. */
static FixtureState state;

/* Hands out the live record, not a copy: what is set through the pointer acts on the next call,
   and later calls show up in it. The pointer is good only while the library stays loaded. */
VARDENNE_UPSCALE_EXPORT FixtureState* vardenne_fixture_state(void) {
    return &state;
}

/* Cuts the text to the buffer and ends it with a null. A null or zero-sized buffer is skipped, so
   callers need not test theirs. */
static void message(char* error, size_t error_size, const char* text) {
    if (error != NULL && error_size != 0) {
        snprintf(error, error_size, "%s", text);
    }
}

#if defined(FIXTURE_INSTANCE_OFFERED)
/* Static, because the listing hands out a pointer to this array that must outlive the call. */
static const char* const instance_extensions[] = {"VK_KHR_get_surface_capabilities2"};
#elif defined(FIXTURE_INSTANCE_ABSENT)
/* The made-up name comes first and a real one follows, so the list mixes a name no driver knows
   with a registered one. */
static const char* const instance_extensions[] = {"VK_VARDENNE_absent_instance_extension",
                                                  "VK_KHR_get_surface_capabilities2"};
#endif

#if defined(FIXTURE_DEVICE_OFFERED)
static const char* const device_extensions[] = {"VK_EXT_multi_draw"};
#elif defined(FIXTURE_NULL_NAMES)
/* A list with a hole in it. */
static const char* const device_extensions[] = {"VK_EXT_multi_draw", NULL};
#elif defined(FIXTURE_DEVICE_ABSENT)
/* Built like the instance list: the made-up name first, then a real one. */
static const char* const device_extensions[] = {"VK_VARDENNE_absent_device_extension",
                                                "VK_EXT_multi_draw"};
#endif

/* Works on arrays only; given a pointer, it would divide the pointer's size instead. */
#define COUNT_OF(array) ((uint32_t)(sizeof(array) / sizeof((array)[0])))

/* Clears both outputs that are given; false when either is missing. */
static int clear_listing(uint32_t* count, const char* const** names, char* error,
                         size_t error_size) {
    /* Each output is cleared before either is tested for null, so a caller that passes only one of
       them still gets that one emptied. */
    if (count != NULL) {
        *count = 0;
    }
    if (names != NULL) {
        *names = NULL;
    }
    if (count == NULL || names == NULL) {
        message(error, error_size, "Extension output is null");
        return 0;
    }
    return 1;
}

/* With none of the listing macros defined, the cleared outputs stand as they are: a count of 0,
   null names and OK, meaning that nothing is needed. The FIXTURE_NULL_NAMES build gives a count of
   2 and leaves the names null. */
static VardenneUpscaleStatus required_instance_extensions(uint32_t* count,
                                                          const char* const** names, char* error,
                                                          size_t error_size) {
    /* Comes before the build's own behaviour, so a listing that fails below also leaves 0 and null
       in the outputs. */
    if (!clear_listing(count, names, error, error_size)) {
        return VARDENNE_UPSCALE_INVALID_ARGUMENT;
    }
#if defined(FIXTURE_LISTING_FAILS)
    message(error, error_size, "fixture: the instance list is unavailable");
    return VARDENNE_UPSCALE_BACKEND_ERROR;
#elif defined(FIXTURE_NULL_NAMES)
    *count = 2;
#elif defined(FIXTURE_INSTANCE_OFFERED) || defined(FIXTURE_INSTANCE_ABSENT)
    *count = COUNT_OF(instance_extensions);
    *names = instance_extensions;
#endif
    return VARDENNE_UPSCALE_OK;
}

/* Here FIXTURE_NULL_NAMES returns a real array whose second entry is null, unlike the instance
   listing, which returns no array at all. */
static VardenneUpscaleStatus required_device_extensions(VkInstance instance,
                                                        VkPhysicalDevice physical_device,
                                                        uint32_t* count, const char* const** names,
                                                        char* error, size_t error_size) {
    if (instance == VK_NULL_HANDLE || physical_device == VK_NULL_HANDLE) {
        /* Empties the outputs on this path too. The null buffer silences the helper's own message,
           and its result does not matter, since the call fails in either case. */
        clear_listing(count, names, NULL, 0);
        message(error, error_size, "Vulkan device query handles are null");
        return VARDENNE_UPSCALE_INVALID_ARGUMENT;
    }
    if (!clear_listing(count, names, error, error_size)) {
        return VARDENNE_UPSCALE_INVALID_ARGUMENT;
    }
#if defined(FIXTURE_LISTING_FAILS) || defined(FIXTURE_DEVICE_LISTING_FAILS)
    /* FIXTURE_DEVICE_LISTING_FAILS reaches only this listing, so the instance listing can succeed
       before this one fails; FIXTURE_LISTING_FAILS breaks both. */
    message(error, error_size, "fixture: the device list is unavailable");
    return VARDENNE_UPSCALE_BACKEND_ERROR;
#elif defined(FIXTURE_DEVICE_OFFERED) || defined(FIXTURE_DEVICE_ABSENT) ||                         \
    defined(FIXTURE_NULL_NAMES)
    *count = COUNT_OF(device_extensions);
    *names = device_extensions;
#endif
    return VARDENNE_UPSCALE_OK;
}

/* What `create` hands out as the opaque context. The entry points are looked up per device and
   kept here, so `dispatch` calls Vulkan through these pointers alone. */
typedef struct Context {
    VardenneUpscaleConfig config;
    PFN_vkCmdPipelineBarrier pipeline_barrier;
    PFN_vkCmdClearColorImage clear_color_image;
    PFN_vkCmdCopyImage copy_image;
    PFN_vkCmdBlitImage blit_image;
} Context;

static VardenneUpscaleStatus create(const VardenneUpscaleDevice* device,
                                    const VardenneUpscaleConfig* config, void** context,
                                    char* error, size_t error_size) {
    /* Counted, and the hook run, before any argument is tested, so refused calls show up too. */
    ++state.create_calls;
    if (state.hook != NULL) {
        state.hook("create", NULL);
    }
    /* Cleared first, so each failure below leaves the caller with a null context and nothing to
       destroy. */
    if (context != NULL) {
        *context = NULL;
    }
    if (device == NULL || config == NULL || context == NULL) {
        message(error, error_size, "Upscale arguments are null");
        return VARDENNE_UPSCALE_INVALID_ARGUMENT;
    }
    /* Copied before the handles are tested, so the record also shows what a create refused for
       null handles was given. */
    state.device = *device;
    state.config = *config;
    if (device->device == VK_NULL_HANDLE || device->get_device_proc_addr == NULL) {
        message(error, error_size, "Vulkan device handles are null");
        return VARDENNE_UPSCALE_INVALID_ARGUMENT;
    }
    Context* made = calloc(1, sizeof(*made));
    if (made == NULL) {
        message(error, error_size, "Out of memory");
        return VARDENNE_UPSCALE_BACKEND_ERROR;
    }
    made->config = *config;
    /* The lookup returns a generic function pointer, which must be cast back to the command's real
       type before it is called. */
    made->pipeline_barrier = (PFN_vkCmdPipelineBarrier)device->get_device_proc_addr(
        device->device, "vkCmdPipelineBarrier");
    made->clear_color_image = (PFN_vkCmdClearColorImage)device->get_device_proc_addr(
        device->device, "vkCmdClearColorImage");
    made->copy_image =
        (PFN_vkCmdCopyImage)device->get_device_proc_addr(device->device, "vkCmdCopyImage");
    made->blit_image =
        (PFN_vkCmdBlitImage)device->get_device_proc_addr(device->device, "vkCmdBlitImage");
    /* Testing all four here lets `dispatch` call them without checks. The context is freed on this
       path because the caller never receives it. */
    if (made->pipeline_barrier == NULL || made->clear_color_image == NULL ||
        made->copy_image == NULL || made->blit_image == NULL) {
        free(made);
        message(error, error_size, "Vulkan device entry points are incomplete");
        return VARDENNE_UPSCALE_UNSUPPORTED;
    }
    *context = made;
    /* Set on success only; after a failed create it still holds the context of an earlier one. */
    state.context = made;
    return VARDENNE_UPSCALE_OK;
}

/* Covers the first mip level and first layer, with no change of queue family. The colour aspect is
   used for each image, so the `depth` input must have a colour format as well. */
static VkImageMemoryBarrier layout_change(VkImage image, VkImageLayout from, VkImageLayout to,
                                          VkAccessFlags src_access, VkAccessFlags dst_access) {
    const VkImageMemoryBarrier barrier = {
        .sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
        .srcAccessMask = src_access,
        .dstAccessMask = dst_access,
        .oldLayout = from,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
    };
    return barrier;
}

/* Only records commands into the caller's command buffer; submitting it is left to the caller.
   Each failure returns before the first command, so a refused frame adds nothing to the buffer. */
static VardenneUpscaleStatus dispatch(void* context, const VardenneUpscaleFrame* frame, char* error,
                                      size_t error_size) {
    ++state.dispatch_calls;
    if (state.hook != NULL) {
        state.hook("dispatch", frame);
    }
    if (context == NULL || frame == NULL) {
        message(error, error_size, "Upscale arguments are null");
        return VARDENNE_UPSCALE_INVALID_ARGUMENT;
    }
    /* Kept before the mode and the frame are looked at, so a test can inspect a refused frame too.
       A call with null arguments leaves the previous frame in place. */
    state.frame = *frame;
    const Context* ctx = context;
    /* Tested ahead of the frame's contents, so this mode gives its own error even for a frame that
       is otherwise invalid. */
    if (state.mode == FIXTURE_FAIL_DISPATCH) {
        message(error, error_size, "fixture: dispatch refused");
        return VARDENNE_UPSCALE_BACKEND_ERROR;
    }
    if (frame->command_buffer == NULL || frame->output.image == VK_NULL_HANDLE ||
        frame->output.layout != VK_IMAGE_LAYOUT_GENERAL) {
        message(error, error_size, "Frame command buffer or output is invalid");
        return VARDENNE_UPSCALE_INVALID_ARGUMENT;
    }
    const VkCommandBuffer cmdbuf = frame->command_buffer;
    /* Null stands for the clear, the one mode here that reads no input. */
    const VardenneUpscaleImage* source = state.mode == FIXTURE_COPY_COLOR    ? &frame->color
                                         : state.mode == FIXTURE_BLIT_MOTION ? &frame->motion
                                         : state.mode == FIXTURE_BLIT_DEPTH  ? &frame->depth
                                                                             : NULL;
    /* The input lands unscaled in the output's top left corner, so the render size must fit:
       640x360 into 1280x720 fills a quarter and leaves the rest as it was. Formats must match for
       the copy only, since it moves raw texels while a blit converts them. */
    if (source != NULL &&
        (source->image == VK_NULL_HANDLE || frame->render_width > frame->output.width ||
         frame->render_height > frame->output.height ||
         (state.mode == FIXTURE_COPY_COLOR && source->format != frame->output.format))) {
        message(error, error_size, "The input cannot be copied into the output");
        return VARDENNE_UPSCALE_INVALID_ARGUMENT;
    }
    /* The output is written as a transfer destination, the input read as a transfer source;
     * both are left in the layouts they came in. The image barriers also order this work after
     * earlier writes and before what follows. */
    const VkImage source_image = source != NULL ? source->image : VK_NULL_HANDLE;
    /* A placeholder for the clear; the second barriers built from it are never passed on, because
       `images` is then 1. */
    const VkImageLayout source_layout = source != NULL ? source->layout : VK_IMAGE_LAYOUT_GENERAL;
    /* The old layouts are the real ones, not UNDEFINED, so the contents survive the change. The
       copy and the blit need that for the input and for the part of the output they do not cover. */
    const VkImageMemoryBarrier to_transfer[2] = {
        layout_change(frame->output.image, frame->output.layout,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_ACCESS_MEMORY_WRITE_BIT,
                      VK_ACCESS_TRANSFER_WRITE_BIT),
        layout_change(source_image, source_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT),
    };
    /* The input was only read, so it has no writes to make available and its source access is 0.
       The output's transfer writes are made visible to later reads and writes. */
    const VkImageMemoryBarrier back[2] = {
        layout_change(frame->output.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      frame->output.layout, VK_ACCESS_TRANSFER_WRITE_BIT,
                      VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT),
        layout_change(source_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, source_layout, 0,
                      VK_ACCESS_MEMORY_READ_BIT),
    };
    const uint32_t images = source != NULL ? 2 : 1;
    ctx->pipeline_barrier(cmdbuf, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                          VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, NULL, 0, NULL, images, to_transfer);
    if (state.mode == FIXTURE_COPY_COLOR) {
        const VkImageCopy region = {
            .srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
            .dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
            .extent = {frame->render_width, frame->render_height, 1},
        };
        ctx->copy_image(cmdbuf, frame->color.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        frame->output.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    } else if (source != NULL) {
        /* Blit offsets are signed in Vulkan, unlike the extent of a copy, hence the casts. */
        const int32_t w = (int32_t)frame->render_width;
        const int32_t h = (int32_t)frame->render_height;
        /* Source and destination are the same rectangle, so nothing is scaled and the nearest
           filter takes each texel as it is. */
        const VkImageBlit region = {
            .srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
            .srcOffsets = {{0, 0, 0}, {w, h, 1}},
            .dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
            .dstOffsets = {{0, 0, 0}, {w, h, 1}},
        };
        ctx->blit_image(cmdbuf, source_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        frame->output.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region,
                        VK_FILTER_NEAREST);
    } else {
        VkClearColorValue value;
        /* Copies four floats, 16 bytes, so `clear_colour` must hold at least that many. */
        memcpy(value.float32, state.clear_colour, sizeof(value.float32));
        /* The clear covers the whole first level, whatever the render size is. */
        const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        ctx->clear_color_image(cmdbuf, frame->output.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                               &value, 1, &range);
    }
    ctx->pipeline_barrier(cmdbuf, VK_PIPELINE_STAGE_TRANSFER_BIT,
                          VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, NULL, 0, NULL, images, back);
    return VARDENNE_UPSCALE_OK;
}

/* The hook runs before the memory is released, so the context still exists while it runs. A null
   context is counted as well, and free ignores it. */
static void destroy(void* context) {
    ++state.destroy_calls;
    if (state.hook != NULL) {
        state.hook("destroy", NULL);
    }
    free(context);
}

static VardenneUpscaleStatus get_api(uint32_t abi_version, VardenneUpscaleProviderApi* out) {
    /* The exported functions all lead here, so this is the total over every name the library was
       asked by. */
    ++state.get_api_calls;
    if (out == NULL) {
        return VARDENNE_UPSCALE_INVALID_ARGUMENT;
    }
    /* Zeroed before the version test, so a refused caller finds null entries instead of leftovers. */
    memset(out, 0, sizeof(*out));
    /* Compares the request with the header's version, not with FIXTURE_ABI_VERSION; otherwise the
       build that reports another version would refuse here and never hand out its table. */
    if (abi_version != VARDENNE_UPSCALE_ABI_VERSION) {
        return VARDENNE_UPSCALE_UNSUPPORTED;
    }
    out->abi_version = FIXTURE_ABI_VERSION;
#if !defined(FIXTURE_NAMELESS)
    /* The strings and functions belong to the library, so the table's pointers hold only while it
       is loaded. The nameless build leaves these four entries null from the memset. */
    out->name = "Fixture Upscaler";
    out->version = "1.0.0";
    out->required_instance_extensions = required_instance_extensions;
    out->required_device_extensions = required_device_extensions;
#else
    /* Neither a name nor a version, and nothing to list. */
    (void)required_instance_extensions;
    (void)required_device_extensions;
#endif
    /* Set in the nameless build too, so its table lacks only the names and the listings. */
    out->create = create;
    out->dispatch = dispatch;
    out->destroy = destroy;
    return VARDENNE_UPSCALE_OK;
}

#if defined(FIXTURE_NO_GET_API)
/* Exported, but under a name the runtime does not look for. */
VARDENNE_UPSCALE_EXPORT VardenneUpscaleStatus
vardenne_upscale_get_api(uint32_t abi_version, VardenneUpscaleProviderApi* out) {
    return get_api(abi_version, out);
}
#else
/* The same table under both names the runtime looks for, so that one library serves any role.
 * The first takes its export mark from the interface header's declaration. */
VardenneUpscaleStatus vardenne_fsr_get_api(uint32_t abi_version, VardenneUpscaleProviderApi* out) {
    return get_api(abi_version, out);
}
VARDENNE_UPSCALE_EXPORT VardenneUpscaleStatus
vardenne_dlss_get_api(uint32_t abi_version, VardenneUpscaleProviderApi* out) {
    return get_api(abi_version, out);
}
#endif
