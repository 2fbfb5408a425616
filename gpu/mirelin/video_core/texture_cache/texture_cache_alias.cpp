// Images of one address and layout that alias each other: which one wrote last, and the copies
// that bring the others up to date before use.

#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>

#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/aliasing.h"

namespace VideoCore {

// Resets the state of the whole group, not just this image's part in it: backing and writer are
// forgotten and only the member count stays. Generation 0 ranks below every published write, since
// those start at 1. The next PublishAliasWrite in the group names a new backing.
void TextureCache::InvalidateAlias(Image& image) {
    image.alias_generation = 0;
    if (!(image.flags & ImageFlagBits::Aliased)) {
        return;
    }
    if (const auto it = alias_states.find(image.info.guest_address); it != alias_states.end()) {
        it->second.Reset();
    }
}

// A slot can be reused after its image is freed, so a stored id is trusted only with the matching
// uid. Liveness is tested before the slot is read.
bool TextureCache::IsLive(ImageId image_id, u64 uid) const {
    return image_id && slot_images.is_live(image_id) && slot_images[image_id].image_uid == uid;
}

namespace {
Extent3D FullExtent(const ImageInfo& info) {
    return info.size;
}
} // namespace

void TextureCache::PublishAliasWrite(ImageId image_id) {
    // Unaliased images take a generation too, so their last write already has a rank if they join
    // a group later.
    const u64 generation = alias_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    {
        Image& image = slot_images[image_id];
        image.alias_generation = generation;
        if (!(image.LoadFlags() & ImageFlagBits::Aliased)) {
            return;
        }
    }
    const MainLock lock{*this};
    Image& image = slot_images[image_id];
    AliasState& state = alias_states[image.info.guest_address];
    const bool backing_live = IsLive(state.backing, state.backing_uid);
    if (backing_live) {
        const ImageInfo& backing = slot_images[state.backing].info;
        if (!Aliases(image.info, backing)) {
            // The reset leaves no live backing, so the second IsLive test below fails and this
            // image becomes the backing.
            state.Reset();
        }
    }
    state.members = std::max(state.members, 2u);
    // A repeated write by the pending writer needs only the newer generation stored above.
    if (state.writer == image_id && state.writer_uid == image.image_uid) {
        return;
    }
    if (IsLive(state.backing, state.backing_uid)) {
        const ImageInfo& backing = slot_images[state.backing].info;
        const std::optional<Extent3D> extent = GetAliasCopyExtent(image.info, backing);
        // Replacing the backing with an image that covers only part of it would lose the rest. If
        // 512x512 of a 1024x1024 backing can be exchanged, the image stays a pending writer until
        // CommitAliasWriter merges it.
        if (!extent || *extent != FullExtent(backing)) {
            state.writer = image_id;
            state.writer_uid = image.image_uid;
            return;
        }
    }
    state.backing = image_id;
    state.backing_uid = image.image_uid;
}

bool TextureCache::CommitAliasWriter(AliasState& state) {
    if (!state.writer) {
        return true;
    }
    // On failure the state is left as it was; SynchronizeAlias then resets it.
    if (!IsLive(state.writer, state.writer_uid) || !IsLive(state.backing, state.backing_uid)) {
        return false;
    }
    if (state.writer != state.backing) {
        const Image& writer = slot_images[state.writer];
        Image& backing = slot_images[state.backing];
        if (writer.alias_generation > backing.alias_generation) {
            const std::optional<Extent3D> extent = GetAliasCopyExtent(writer.info, backing.info);
            if (!extent) {
                return false;
            }
            CopyAlias(state.writer, state.backing, *extent);
            // The backing now ranks equal to the writer, so members with older generations will
            // copy from it.
            backing.alias_generation = slot_images[state.writer].alias_generation;
        }
    }
    state.writer = ImageId{};
    state.writer_uid = 0;
    return true;
}

void TextureCache::CopyAlias(ImageId src_id, ImageId dst_id, Extent3D extent) {
    Image& src = slot_images[src_id];
    Image& dst = slot_images[dst_id];
    runtime.CopyAliasImage(&src, &dst, vk::Extent3D{extent.width, extent.height, extent.depth});
    // The copied content replaces what guest memory held, so a pending upload must not overwrite
    // it. Generations are left to the callers.
    dst.ClearFlagsAtomic(ImageFlagBits::Dirty);
    dst.SetFlagsAtomic(ImageFlagBits::GpuModified);
}

void TextureCache::SynchronizeAlias(ImageId image_id) {
    Image& image = slot_images[image_id];
    if (!(image.flags & ImageFlagBits::Aliased)) {
        return;
    }
    const auto it = alias_states.find(image.info.guest_address);
    if (it == alias_states.end()) {
        return;
    }
    AliasState& state = it->second;
    if (!IsLive(state.backing, state.backing_uid)) {
        if (!IsLive(state.writer, state.writer_uid)) {
            state.Reset();
            return;
        }
        // With the backing gone, the pending writer holds the newest content left and takes its
        // place.
        state.backing = state.writer;
        state.backing_uid = state.writer_uid;
        state.writer = ImageId{};
        state.writer_uid = 0;
    }
    if (state.writer == image_id && state.writer_uid == image.image_uid) {
        return;
    }
    // This must come before the generations are compared below, because the merge can raise the
    // backing's.
    if (!CommitAliasWriter(state)) {
        state.Reset();
        return;
    }
    const ImageId backing_id = state.backing;
    if (backing_id == image_id) {
        return;
    }
    const ImageInfo& backing_info = slot_images[backing_id].info;
    const std::optional<Extent3D> extent = GetAliasCopyExtent(backing_info, image.info);
    if (!extent || slot_images[backing_id].alias_generation <= image.alias_generation) {
        return;
    }
    CopyAlias(backing_id, image_id, *extent);
    Image& synced = slot_images[image_id];
    const Image& backing = slot_images[backing_id];
    // A copy is not a new write, so the backing's generation is taken over: an image at 4 synced
    // from a backing at 7 becomes 7, and the next call copies nothing.
    synced.alias_generation = backing.alias_generation;
    const std::optional<Extent3D> reverse = GetAliasCopyExtent(synced.info, backing.info);
    if (reverse && *reverse == FullExtent(backing.info) && *extent != FullExtent(synced.info)) {
        // This image holds everything the backing holds, and more.
        state.backing = image_id;
        state.backing_uid = synced.image_uid;
    }
}

// Returns a copy, so changing the result leaves the group untouched.
std::optional<TextureCache::AliasState> TextureCache::FindAliasState(VAddr address) const {
    const auto it = alias_states.find(address);
    return it != alias_states.end() ? std::optional{it->second} : std::nullopt;
}

} // namespace VideoCore
