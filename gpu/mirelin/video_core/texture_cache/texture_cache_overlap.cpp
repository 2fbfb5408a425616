// What a new description does to the images already at its memory: the overlap rules, expansion
// into a larger image, depth overlaps, and the views bound as colour and depth targets.

#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/texture_cache/host_compatibility.h"

namespace VideoCore {

namespace {

// Pitch and height counted in blocks.
Extent2D LayoutDim(const ImageInfo& info) {
    // Blocks are four texels on a side, so a block-compressed surface with a pitch of 256 and a
    // height of 128 gives 64 by 32. Other surfaces use a shift of 0 and keep their texel counts.
    const u32 shift = info.props.is_block ? 2 : 0;
    return {info.pitch >> shift, info.size.height >> shift};
}

// Two surfaces laid out alike in memory: rows of the same length and count, texels (with their
// samples) of the same size.
bool SameLayout(const ImageInfo& a, const ImageInfo& b) {
    // Samples and bits count only as a product: 4 samples of 32 bits match 1 sample of 128 bits.
    // Because the sides are counted in blocks, a block-compressed surface of pitch 1024 can match
    // a plain one of pitch 256.
    return LayoutDim(a) == LayoutDim(b) &&
           a.guest_samples * a.num_bits == b.guest_samples * b.num_bits;
}

// One-level, one-layer surfaces of the same shape that differ only in power-of-two padding, or
// not at all in type.
bool OneLevelTwins(const ImageInfo& a, const ImageInfo& b) {
    // A difference in type is accepted only when the padding flag differs as well; with equal
    // flags the types must be equal.
    return a.tile_mode == b.tile_mode && a.size == b.size && a.pitch == b.pitch &&
           a.resources.levels == 1 && b.resources.levels == 1 && a.resources.layers == 1 &&
           b.resources.layers == 1 && (a.props.is_pow2 != b.props.is_pow2 || a.type == b.type);
}

} // namespace

// Sorts the overlap by where the cached image starts: at the request's address, before it, or
// after it. The result names the image to go on with, and carries a level and layer when the
// request is a part of the cached image. Handing back merged_image_id means that this cached image
// changed nothing for the caller. Several paths free the cached image, so its identifier must not
// be used afterwards unless it is the one returned.
TextureCache::OverlapResult TextureCache::ResolveOverlap(const ImageInfo& image_info,
                                                         BindingType binding,
                                                         ImageId cache_image_id,
                                                         ImageId merged_image_id) {
    // Identifiers across every call that may create an image: the images can move.
    const ImageInfo& requested = image_info;
    const auto cached = [&]() -> Image& { return slot_images[cache_image_id]; };
    // Held by value, so the comparisons below do not depend on a reference into slot_images.
    const VAddr cached_address = cached().info.guest_address;

    if (requested.guest_address == cached_address) {
        // With different row lengths, row counts or texel sizes the content cannot be carried over
        // texel by texel. The cached image is dropped only if it is old; a recent one stays alive
        // beside whatever is made for the request.
        if (!SameLayout(requested, cached().info)) {
            if (IsOld(cached())) {
                FreeImage(cache_image_id);
            }
            return {merged_image_id};
        }
        // Depth is settled before the general rules, which compare sizes and formats but never
        // look at the depth flag.
        if (const ImageId depth_id = ResolveDepthOverlap(requested, binding, cache_image_id)) {
            return {depth_id};
        }
        // From here on neither surface is depth, since the depth step returns without an
        // identifier only in that case. It has also created nothing then, so this reference holds
        // until an ExpandImage or FreeImage call below.
        const ImageInfo& k = cached().info;
        // SameLayout has already shown that one texel of the cached image takes the place of one
        // block of the request, so the content can be copied into a block-compressed image. The
        // opposite direction falls through to the rules below.
        if (requested.props.is_block && !k.props.is_block) {
            return {ExpandImage(requested, cache_image_id)};
        }
        // A volume and a flat image over the same bytes need separate host images, even though no
        // memory is gained; one 3D side is enough to take this path.
        if (requested.guest_size == k.guest_size &&
            (requested.type == AmdGpu::ImageType::Color3D ||
             k.type == AmdGpu::ImageType::Color3D)) {
            return {ExpandImage(requested, cache_image_id)};
        }
        // Three separate reasons to look for an existing image: the request is no larger, its
        // format differs, or the two are twins. A larger request of another format therefore ends
        // here too and never reaches the growth rules below.
        if (requested.guest_size <= k.guest_size || requested.pixel_format != k.pixel_format ||
            OneLevelTwins(requested, k)) {
            // An image merged from earlier overlaps goes before the cached one, and the format
            // check is made against whichever of the two was picked.
            const ImageId serving = merged_image_id ? merged_image_id : cache_image_id;
            if (IsVulkanFormatCompatible(slot_images[serving].info.pixel_format,
                                         requested.pixel_format)) {
                return {serving};
            }
            // The formats cannot share an image, so no identifier is given; the cached image is
            // left as it is.
            return {};
        }
        // The request is larger than the cached image and of its format.
        if (requested.type == k.type && (k.resources.levels < requested.resources.levels ||
                                         k.resources.layers < requested.resources.layers)) {
            return {ExpandImage(requested, cache_image_id)};
        }
        // What is left is a larger request of the same format that has another type, or has no
        // more levels and layers than the cached image.
        if (requested.tile_mode == k.tile_mode) {
            // The guest reuses the memory for a surface the rules cannot place. Nothing the GPU
            // wrote is dropped: the request is made from guest memory with the cached content
            // copied over it, as for a larger image of the same type.
            ReportUnresolvableOverlap(requested, binding, cache_image_id, merged_image_id);
            return {ExpandImage(requested, cache_image_id)};
        }
        // The tile modes differ, so the bytes are arranged differently and nothing is copied. As
        // with a layout mismatch, only an old image is dropped.
        if (IsOld(cached())) {
            FreeImage(cache_image_id);
        }
        return {merged_image_id};
    }

    if (cached_address < requested.guest_address) {
        // The request starts inside the cached image: a level or layer of it.
        const s32 mip = requested.MipOf(cached().info);
        // A layer is looked up only within a level that was found; a negative value in either one
        // means that the request is not a part of the cached image.
        const s32 slice = mip >= 0 ? requested.SliceOf(cached().info, mip) : -1;
        if (mip >= 0 && slice >= 0) {
            // The cached image itself serves the request, and the level and layer tell the caller
            // which part of it to view.
            return {cache_image_id, mip, slice};
        }
        // The memory overlaps but matches no level or layer. An old image is taken to be a
        // leftover and freed, a recent one is kept.
        if (IsOld(cached())) {
            FreeImage(cache_image_id);
        }
        return {};
    }

    // The cached image starts inside the request: it may be a level or layer of it.
    const s32 mip = cached().info.MipOf(requested);
    const s32 slice = mip >= 0 ? cached().info.SliceOf(requested, mip) : -1;
    // The two merely share some memory, so the cached image stays and the caller keeps the merged
    // image it had.
    if (mip < 0 || slice < 0) {
        return {merged_image_id};
    }
    if (cached().binding.is_target) {
        // A render target is never copied: the merged image takes over its target status.
        cached().binding.needs_rebind = 1;
        // There is no merged image to take over the target status, so the cached one is freed
        // without a successor and the caller gets no identifier.
        if (!merged_image_id) {
            FreeImage(cache_image_id);
            return {};
        }
        Image& merged = slot_images[merged_image_id];
        TouchImage(merged);
        merged.binding.is_target = 1;
        FreeImage(cache_image_id);
        return {merged_image_id};
    }
    // There is nothing to copy into yet. The cached image is kept with its content, so that a
    // later call that does have a merged image can still collect it.
    if (!merged_image_id) {
        return {};
    }
    // The cached image becomes one level and layer of the merged image. The copy has to be
    // recorded before the free, because it reads the cached image.
    runtime.CopyMip(&cached(), &slot_images[merged_image_id], static_cast<u32>(mip),
                    static_cast<u32>(slice));
    FreeImage(cache_image_id);
    return {merged_image_id};
}

// Gives no identifier when neither side is depth, the cached identifier when that image can serve
// the binding, and otherwise a new image that has received the cached content. In the last case
// the cached image is gone on return.
ImageId TextureCache::ResolveDepthOverlap(const ImageInfo& requested_info, BindingType binding,
                                          ImageId cache_image_id) {
    const ImageInfo& k = slot_images[cache_image_id].info;
    const bool requested_depth = requested_info.props.is_depth;
    const bool cached_depth = k.props.is_depth;
    if (!requested_depth && !cached_depth) {
        return {};
    }
    // Falling short in either count is enough: an image with 1 level and 6 layers is too small for
    // a request of 2 levels and 1 layer.
    const bool too_small = k.resources.levels < requested_info.resources.levels ||
                           k.resources.layers < requested_info.resources.layers;
    bool reuse = false;
    switch (binding) {
    case BindingType::Texture:
        // A depth image may be sampled through a colour description, but a colour image cannot
        // stand in for a depth one.
        reuse = !too_small && !(requested_depth && !cached_depth);
        break;
    case BindingType::Storage:
        // Shader writes need a colour image, so a cached depth image is always replaced here, as
        // it is for colour targets below.
        reuse = !cached_depth && !too_small;
        break;
    case BindingType::RenderTarget:
        ASSERT(!requested_depth);
        reuse = !cached_depth && !too_small;
        break;
    case BindingType::DepthTarget:
        // A depth target must agree exactly in depth size and in having stencil: a 16-bit request
        // over a 32-bit depth image gets a new image.
        reuse = cached_depth && !too_small &&
                requested_info.props.has_stencil == k.props.has_stencil &&
                requested_info.num_bits == k.num_bits;
        break;
    case BindingType::VideoOut:
        reuse = !too_small;
        break;
    }
    if (reuse) {
        return cache_image_id;
    }

    ImageInfo info = requested_info;
    // The larger of each count is taken so that neither side loses anything: a request of 1 level
    // and 6 layers over an image of 4 levels and 1 layer makes 4 levels and 6 layers. The sizes
    // must then be worked out again from the new counts.
    info.resources.levels = std::max(requested_info.resources.levels, k.resources.levels);
    info.resources.layers = std::max(requested_info.resources.layers, k.resources.layers);
    info.UpdateSize();
    const ImageId new_id = InsertImage(info);
    RegisterImage(new_id);
    Image& new_image = slot_images[new_id];
    // Both references are fetched after InsertImage, which may move the images. For the same
    // reason k must not be read from here on.
    Image& cached = slot_images[cache_image_id];
    new_image.usage = cached.usage;
    // The content comes from the cached image through the copy below, so the new image must not
    // stay marked as waiting for guest data, which would replace it.
    new_image.ClearFlagsAtomic(ImageFlagBits::Dirty);
    // The copied depth is real content, so no clear is carried along. FindDepthTarget later hands
    // this mask on when it registers the depth metadata.
    new_image.info.meta_info.htile_clear_mask = 0;
    runtime.CopyColorAndDepth(&cached, &new_image);
    FreeImage(cache_image_id);
    return new_id;
}

// Replaces an image by a new one made to the given description. Guest memory fills the new image
// first and the old content is copied on top, so parts the old image lacks come from memory and
// parts the GPU wrote survive. The other order would overwrite the GPU's work with guest data.
ImageId TextureCache::ExpandImage(const ImageInfo& info, ImageId image_id) {
    const ImageId new_id = InsertImage(info);
    RegisterImage(new_id);
    RefreshImage(slot_images[new_id]);
    Image& old_image = slot_images[image_id];
    runtime.CopyImage(&old_image, &slot_images[new_id]);
    // Marked before the free, so that a binding which still refers to the old image is known to
    // need another one.
    if (old_image.binding.is_bound || old_image.binding.is_target) {
        old_image.binding.needs_rebind = 1;
    }
    FreeImage(image_id);
    TrackImage(new_id);
    return new_id;
}

void TextureCache::ReportUnresolvableOverlap(const ImageInfo& requested, BindingType binding,
                                             ImageId cache_image_id, ImageId merged_image_id) {
    // The insertion fails for an address already in the set, so each address is reported once
    // however often the overlap comes back.
    if (!unresolvable_reported.insert(requested.guest_address).second) {
        return;
    }
    const Image& cached = slot_images[cache_image_id];
    const ImageInfo& k = cached.info;
    const ImageInfo& n = requested;
    const u64 tick = scheduler.CurrentTick();
    const auto describe = [](std::string& out, const ImageInfo& info) {
        fmt::format_to(std::back_inserter(out),
                       "  Address:        {:#x}\n"
                       "  Size:           {:#x} bytes\n"
                       "  Format:         {}\n"
                       "  Type:           {}\n"
                       "  Width:          {}\n"
                       "  Height:         {}\n"
                       "  Depth:          {}\n"
                       "  Pitch:          {}\n"
                       "  Mip levels:     {}\n"
                       "  Array layers:   {}\n"
                       "  Samples:        {}\n"
                       "  Tile mode:      {:#x}\n"
                       "  Block size:     {} bits\n"
                       "  Is block-comp:  {}\n"
                       "  Guest size:     {:#x}\n",
                       info.guest_address, info.guest_size, vk::to_string(info.pixel_format),
                       static_cast<u32>(info.type), info.size.width, info.size.height,
                       info.size.depth, info.pitch, info.resources.levels, info.resources.layers,
                       info.num_samples, static_cast<u32>(info.tile_mode), info.num_bits,
                       static_cast<u32>(info.props.is_block), info.guest_size);
    };
    const auto pow2_and_alt = [](std::string& out, const ImageInfo& info) {
        fmt::format_to(std::back_inserter(out),
                       "  isPow2:         {}\n"
                       "  Alt tile:       {}\n",
                       info.props.is_pow2 != 0, info.alt_tile);
    };
    // The first factor is widened so that the product is taken in 64 bits. It counts one level,
    // layer and sample: 1920 by 1080 at 32 bits gives 8,294,400 bytes. Sides are not reduced to
    // blocks, so for block-compressed surfaces the figure is only a rough guide.
    const u64 expected =
        u64{n.size.width} * n.size.height * n.size.depth * n.num_bits / 8;
    // Dividing by a double means that an expected size of zero prints as an infinite or undefined
    // ratio instead of trapping.
    const double e = static_cast<double>(expected);
    std::string report = "Unresolvable image overlap with equal memory address:\n"
                         "=== OLD IMAGE (cached) ===\n";
    describe(report, k);
    fmt::format_to(std::back_inserter(report),
                   "  Last accessed:  tick {}\n"
                   "  Safe to delete: {}\n",
                   cached.tick_accessed_last, IsOld(cached));
    pow2_and_alt(report, k);
    report += "\n=== NEW IMAGE (requested) ===\n";
    describe(report, n);
    pow2_and_alt(report, n);
    // The resource comparison orders levels first and looks at layers only on a tie, so 2 levels
    // with 6 layers counts as less than 3 levels with 1 layer; the numbers printed beside it are
    // levels only. Byte differences are signed, so a size below the expected one shows as
    // negative.
    fmt::format_to(
        std::back_inserter(report),
        "\n=== COMPARISON ===\n"
        "  Same format:           {}\n"
        "  Same type:             {}\n"
        "  Same tile mode:        {}\n"
        "  Same block size:       {}\n"
        "  Same BlockDim:         {}\n"
        "  Same pitch:            {}\n"
        "  Same pow2:             {}\n"
        "  Same alt tile:         {}\n"
        "  Old resources <= new:  {} (old: {}, new: {})\n"
        "  Old size <= new size:  {}\n"
        "  Expected size (calc):  {} bytes\n"
        "  Size ratio (new/expected): {:.2f}x\n"
        "  Size ratio (new/old):  {:.2f}x\n"
        "  Old vs expected diff:  {} bytes ({:+.2f}%)\n"
        "  New vs expected diff:  {} bytes ({:+.2f}%)\n"
        "  Merged image ID:       {}\n"
        "  Binding type:          {}\n"
        "  Current tick:          {}\n"
        "  Age (ticks since last access): {}",
        k.pixel_format == n.pixel_format, k.type == n.type, k.tile_mode == n.tile_mode,
        k.num_bits == n.num_bits, LayoutDim(k) == LayoutDim(n), k.pitch == n.pitch,
        k.props.is_pow2 == n.props.is_pow2, k.alt_tile == n.alt_tile,
        std::tie(k.resources.levels, k.resources.layers) <=
            std::tie(n.resources.levels, n.resources.layers),
        k.resources.levels, n.resources.levels, k.guest_size <= n.guest_size, expected,
        n.guest_size / e, static_cast<double>(n.guest_size) / k.guest_size,
        static_cast<s64>(k.guest_size) - static_cast<s64>(expected),
        (k.guest_size / e - 1.0) * 100.0,
        static_cast<s64>(n.guest_size) - static_cast<s64>(expected),
        (n.guest_size / e - 1.0) * 100.0, merged_image_id.index, static_cast<u32>(binding), tick,
        tick - cached.tick_accessed_last);
    LOG_ERROR(Render_Vulkan, "{}", report);
    LOG_ERROR(Render_Vulkan,
              "Unresolvable image overlap at {:#x}: the request is made from guest memory with "
              "the cached image's content copied over it",
              requested.guest_address);
}

// Marks the image as written by the GPU, may queue it for read-back, brings it up to date,
// registers its colour metadata and returns the view to draw into. The image is looked up again
// after the update instead of keeping a reference across it.
ImageView& TextureCache::FindRenderTarget(ImageId image_id, const ImageDesc& desc) {
    {
        Image& image = slot_images[image_id];
        // Before the refresh: a render target's refresh compares its levels' hashes.
        image.SetFlagsAtomic(ImageFlagBits::GpuModified);
        QueueLinearDownload(image_id, image);
        image.AddUsageAtomic([](Image::Usage& usage) { usage.render_target = 1; });
    }
    UpdateImage(image_id);
    PublishAliasWrite(image_id);
    Image& image = slot_images[image_id];
    // Moves a metadata address that the image owns. A zero in the description leaves the current
    // registration alone; a changed address is first erased under this image's uid, so that the
    // old address no longer leads to it.
    const auto register_meta = [&](VAddr requested, VAddr& own, SurfaceMetadata::Type type) {
        if (requested == 0) {
            return;
        }
        if (own != requested && own != 0) {
            surface_metas.Erase(own, image.image_uid);
        }
        own = requested;
        surface_metas.Register(requested, image.image_uid, type, ~0u, 1, false);
    };
    register_meta(desc.info.meta_info.cmask_addr, image.info.meta_info.cmask_addr,
                  SurfaceMetadata::Type::CMask);
    register_meta(desc.info.meta_info.fmask_addr, image.info.meta_info.fmask_addr,
                  SurfaceMetadata::Type::FMask);
    return image.FindView(desc.view_info, false);
}

// Works like the colour path but queues no read-back, and it also keeps a record of the separate
// stencil memory, so that a later use of that memory can find its depth image.
ImageView& TextureCache::FindDepthTarget(ImageId image_id, const ImageDesc& desc) {
    {
        Image& image = slot_images[image_id];
        image.SetFlagsAtomic(ImageFlagBits::GpuModified);
        image.AddUsageAtomic([](Image::Usage& usage) { usage.depth_target = 1; });
    }
    UpdateImage(image_id);
    {
        Image& image = slot_images[image_id];
        const VAddr htile = desc.info.meta_info.htile_addr;
        // A description without an HTile address keeps the one the image already has.
        if (htile != 0) {
            if (image.info.meta_info.htile_addr != htile && image.info.meta_info.htile_addr != 0) {
                surface_metas.Erase(image.info.meta_info.htile_addr, image.image_uid);
            }
            image.info.meta_info.htile_addr = htile;
            surface_metas.Register(htile, image.image_uid, SurfaceMetadata::Type::HTile,
                                   static_cast<u32>(image.info.meta_info.htile_clear_mask),
                                   image.info.resources.layers, desc.info.props.has_stencil != 0);
        }
    }
    const VAddr stencil_address = desc.info.stencil_addr;
    if (stencil_address != 0) {
        // One hold of the lock spans both the search and the insertion, so the answer that no
        // record exists still stands when the record is added.
        const MainLock lock{*this};
        ImageId stencil_id{};
        // A stencil size of zero is searched as one byte, since an empty range could match
        // nothing.
        ForEachImageInRegion(stencil_address, std::max<u64>(desc.info.stencil_size, 1),
                             [&](ImageId id, Image& candidate) {
                                 // Only an image that starts exactly at the stencil address
                                 // counts, not one that merely overlaps it. If several do, the
                                 // last one visited is used.
                                 if (candidate.info.guest_address == stencil_address) {
                                     stencil_id = id;
                                 }
                             });
        if (!stencil_id) {
            // A record of the stencil memory only: an undefined format makes no host image.
            ImageInfo info{};
            info.guest_address = stencil_address;
            info.guest_size = desc.info.stencil_size;
            info.size = desc.info.size;
            stencil_id = InsertImage(info);
            RegisterImage(stencil_id);
        }
        Image& stencil = slot_images[stencil_id];
        TouchImage(stencil);
        // The uid is stored along with the identifier because a slot can be given to another image
        // later; GetAssociatedDepth compares the two.
        stencil.AssociateDepth(image_id, slot_images[image_id].image_uid);
    }
    // Looked up afresh, because inserting the stencil record may have moved the depth image.
    return slot_images[image_id].FindView(desc.view_info, false);
}

// Follows the link set by FindDepthTarget and checks it on each use, so freeing a depth image does
// not require finding the stencil records that point to it.
ImageId TextureCache::GetAssociatedDepth(Image& image) {
    const ImageId depth_id = image.depth_id;
    if (depth_id && slot_images.is_live(depth_id)) {
        const Image& depth = slot_images[depth_id];
        // A live slot is not proof enough: if the link was made to uid 41 and the slot now holds
        // uid 57, it belongs to another image. The image must also still be registered.
        if (depth.image_uid == image.depth_uid && (depth.flags & ImageFlagBits::Registered)) {
            return depth_id;
        }
    }
    // A stale link is cut at once, so the next call fails on the first test.
    image.DisassociateDepth();
    return {};
}

} // namespace VideoCore
