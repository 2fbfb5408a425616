// Texture binding: the image resources of a stage become views of the texture cache, moved into
// the layout their binding needs, behind a two-way cache of guest image descriptors that also
// remembers the image each descriptor found; then the stage's samplers.
#include <atomic>
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <type_traits>

#include <fmt/ranges.h>
#include <xxhash.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/virtual_memory.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/info.h"
#include "shim/ps4_settings.h"
#include "toggle/toggle.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache_prepared.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::NumberFormat;
using VideoCore::TextureCache;

// Whether the value is one of the data formats the hardware names (the enumeration has holes).
bool IsNamedDataFormat(DataFormat format) {
    // Accepts 0 to 14, 16 to 22, 32 to 41 and 44 to 63, so 15, 23 or 42 is refused. FormatInvalid
    // is not singled out here; the callers test for it themselves.
    const u32 value = static_cast<u32>(format);
    return value <= 14 || (value >= 16 && value <= 22) || (value >= 32 && value <= 41) ||
           (value >= 44 && value <= 63);
}

bool IsNamedNumberFormat(NumberFormat format) {
    // Accepts 0 to 7 and 9 to 13; 8 and anything above 13 is refused.
    const u32 value = static_cast<u32>(format);
    return value <= 7 || (value >= 9 && value <= 13);
}

// Packs how the shader uses the image into one number that is part of the descriptor cache key:
// the same guest descriptor used another way needs another description. A written array image that
// is not depth gives 1 + 4 = 5.
u32 ResourceFlags(const Shader::ImageResource& res) {
    return (res.is_written ? 1U : 0U) + (res.is_depth ? 2U : 0U) + (res.is_array ? 4U : 0U);
}

// The whole descriptor as plain words, so that a cache hit is decided by comparing all 256 bits
// and not just a hash.
std::array<u64, 4> SharpWords(const AmdGpu::Image& sharp) {
    return {sharp.raw0, sharp.raw1, sharp.raw2, sharp.raw3};
}

// The description of a null binding.
TextureCache::ImageDesc NullImageDesc(bool storage) {
    TextureCache::ImageDesc desc{};
    desc.type = storage ? TextureCache::BindingType::Storage : TextureCache::BindingType::Texture;
    return desc;
}

// Layer counts whose next power of two is above this are noted by the descriptor diagnostics.
constexpr u32 OversizedBindingLayers = 2048;

// These two counters only limit logging, to the first eight refused layer counts and the first
// four rejected samplers. They guard no other data, so relaxed increments are enough.
std::atomic<u32> refused_layer_bindings{0};
std::atomic<u32> rejected_samplers{0};

} // Anonymous namespace

// Judges a descriptor from its own bits alone. The base address is stored in units of 256 bytes,
// hence the shift by 8, and must be nonzero and below 2^40. Whether the memory is mapped and
// whether the device allows the layer count is checked in BindTextures.
bool Rasterizer::TextureDescriptorAcceptable(const AmdGpu::Image& sharp) {
    const VAddr address = sharp.base_address.Value() << 8;
    const DataFormat data_format = sharp.GetDataFmt();
    return address != 0 && address < (u64{1} << 40) &&
           data_format != DataFormat::FormatInvalid && IsNamedDataFormat(data_format) &&
           IsNamedNumberFormat(sharp.GetNumberFmt());
}

void Rasterizer::NoteOversizedBinding(const Shader::Info& stage, u32 index, bool prepared,
                                      const AmdGpu::Image& sharp) {
    // Rounding up to a power of two first makes 2048 layers pass silently, while 2049 becomes 4096
    // and is logged.
    if (std::bit_ceil(sharp.NumLayers()) <= OversizedBindingLayers) {
        return;
    }
    const Shader::ImageResource& res = stage.images[index];
    LOG_CRITICAL(Render_Vulkan,
                 "Oversized image binding: shader={:#018x} stage={} index={} r128={} prepared={} "
                 "address={:#x} locations={}",
                 stage.pgm_hash, stage.StageName(), index, res.is_r128, prepared,
                 sharp.base_address.Value() << 8, res.sharp_fetch.offsets);
}

// Sets live in zero pages and are never constructed or destroyed one by one.
static_assert(std::is_trivially_destructible_v<TextureSet> &&
              std::is_aggregate_v<TextureSet>);

// Gives back the whole table at once without running destructors. The size must stay the same
// expression that BindTexturesFromSet reserves with.
void TextureSetsRelease::operator()(TextureSet* sets) const {
    Common::ReleaseZeroedMemory(sets, sizeof(TextureSet) * TextureSetCount);
}

// Tries to bind all images of a stage from one remembered set. On true, the image infos are pushed
// and `slot` is null. On false, no image info was pushed and the caller must bind image by image;
// a non-null `slot` is then the set it may fill for the next bind. A null `slot` means the stage
// cannot use sets at all.
bool Rasterizer::BindTexturesFromSet(const Shader::Info& stage, const PreparedStage* prepared,
                                     u32 /*first_image_idx*/, bool& barrier, TextureSet*& slot) {
    slot = nullptr;
    const std::size_t images = stage.images.size();
    // The key is built from the prepared image hashes, so a stage without prepared data has
    // nothing to look up with. MaxImages bounds the fixed arrays inside a set.
    if (stage.pgm_hash == InactiveImageShader || images == 0 || images > TextureSet::MaxImages ||
        prepared == nullptr || Ps4Toggle::Disabled(Ps4Toggle::TextureSetMemo) ||
        FrameCapture::Active()) {
        return false;
    }
    // A set holds one sampled view per image. Written images need the storage handling of
    // BindTextures, and the mip fallback modes narrow the range per binding, so one such image
    // keeps the whole stage out.
    for (const Shader::ImageResource& res : stage.images) {
        if (res.is_written || res.mip_fallback_mode != Shader::MipStorageFallbackMode::None) {
            return false;
        }
    }
    // The table is reserved on first use. Its zeroed pages already form a table of empty sets,
    // because a key of 0 matches no tag.
    if (!textures.texture_sets) {
        textures.texture_sets.reset(static_cast<TextureSet*>(
            Common::ReserveZeroedMemory(sizeof(TextureSet) * TextureSetCount)));
        if (!textures.texture_sets) {
            return false; // the host refused the pages: stages bind without sets
        }
    }
    // Seeding with the address of the stage keeps two stages with equal image hashes apart. The
    // final OR makes the tag nonzero, which reserves key 0 for an empty or dropped set.
    const u64 tag = XXH3_64bits_withSeed(prepared->image_hashes, 8 * images,
                                         reinterpret_cast<u64>(&stage)) |
                    1;
    // The mask works as a modulo only while TextureSetCount is a power of two.
    TextureSet& set = textures.texture_sets[tag & (TextureSetCount - 1)];
    slot = &set;

    const u64 generation = texture_cache.RegistryGeneration();
    // Compares the hashes themselves, so two image lists that collide in the tag cannot serve each
    // other.
    const bool same_hashes =
        std::equal(prepared->image_hashes, prepared->image_hashes + images, set.hashes.begin());
    if (set.key != tag || set.stage != &stage || set.count != images ||
        set.generation != generation || set.scene_generation != 0 || !same_hashes) {
        // Sorts the miss for the statistics: 0 for another key, 1 for a changed registry or a set
        // not yet filled, 3 for the remaining mismatches. Reason 2 is counted further down, when
        // an image's own state spoils a set.
        const u32 why = set.key != tag ? 0 : set.generation != generation ? 1 : 3;
        ++textures.texture_set_misses;
        ++textures.texture_set_why[why];
        // Claims the slot for this stage at once but leaves it unusable: the all-ones generation
        // marks it unfilled until BindTextures stores the entries. The hashes must be copied here,
        // since BindTextures does not write them.
        set.key = tag;
        set.stage = &stage;
        set.count = 0;
        set.generation = ~u64{0};
        std::copy(prepared->image_hashes, prepared->image_hashes + images, set.hashes.begin());
        return false;
    }
    // All entries are checked before the next loop pushes infos or flags images, so a refusal
    // halfway leaves no binding to undo.
    for (u32 i = 0; i < images; ++i) {
        const TextureSetEntry& entry = set.entries[i];
        if (!entry.id) {
            continue;
        }
        VideoCore::Image& image = texture_cache.GetImage(entry.id);
        texture_cache.TouchImage(image);
        // The registry generation does not stand in for these per-image checks. The remembered
        // view belongs to the backing recorded with it, and an image that is a render target,
        // awaits a rebind or is out of date needs the lookup and layout choice of BindTextures.
        if (image.backing != entry.backing || image.binding.is_target ||
            image.binding.needs_rebind || !texture_cache.IsUpToDate(entry.id) || entry.proxy ||
            (image.scene_proxy && !Ps4Toggle::Disabled(Ps4Toggle::SampleSceneProxies))) {
            ++textures.texture_set_misses;
            ++textures.texture_set_why[2];
            // The set stays claimed but counts as unfilled, and `slot` still points at it, so
            // BindTextures can refill it during this same bind.
            set.generation = ~u64{0};
            return false;
        }
    }
    // The samplers are counted as well, because BindSamplers appends to the same list without a
    // check of its own.
    if (image_infos.size() + images + stage.samplers.size() > MaxImages) {
        return false; // the serial path reports it
    }
    ++textures.texture_set_hits;
    // There is nothing left for the caller to fill.
    slot = nullptr;
    for (u32 i = 0; i < images; ++i) {
        const TextureSetEntry& entry = set.entries[i];
        // A null binding was remembered as an empty id. It still takes its place in the list, so
        // that info i belongs to image i.
        if (!entry.id) {
            image_infos.push_back({{}, {}, vk::ImageLayout::eGeneral});
            continue;
        }
        VideoCore::Image& image = texture_cache.GetImage(entry.id);
        image.tick_accessed_last = scheduler.CurrentTick();
        texture_cache.TouchImage(image);
        image.binding.is_bound = 1;
        bound_images.push_back(entry.id);
        image.AddUsageAtomic([](VideoCore::Image::Usage& usage) { usage.texture = 1; });
        const vk::ImageLayout layout = image.info.props.is_depth
                                           ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                                           : vk::ImageLayout::eShaderReadOnlyOptimal;
        // The flag is accumulated with OR, because a later image that needs no barrier must not
        // erase the request of an earlier one.
        barrier |= runtime.Transit(&image, layout, vk::PipelineStageFlagBits2::eAllCommands,
                                   vk::AccessFlagBits2::eShaderRead, entry.range);
        image_infos.push_back({{}, entry.view, layout});
    }
    return true;
}

// Supplies the hash for a stage bound without prepared data. It only selects a set in
// CachedImageDescEntry, where the full words are compared, so a collision costs a cache way and
// not a wrong description.
u64 Rasterizer::ImageSharpHash(const AmdGpu::Image& sharp, const Shader::ImageResource& res) {
    return PreparedImageHash(sharp, res);
}

// Returns the entry for this descriptor and usage, rebuilding one if neither way holds it. A hit
// keeps the image found earlier along with the description; a rebuilt entry starts with no image.
// The caller must make sure the overflow list has room for one more entry.
ImageDescCacheEntry& Rasterizer::CachedImageDescEntry(
    const AmdGpu::Image& sharp, const Shader::ImageResource& res, u64 hash) {
    const std::array<u64, 4> words = SharpWords(sharp);
    const u32 flags = ResourceFlags(res);
    const bool cache_on = !Ps4Toggle::Disabled(Ps4Toggle::ImageDescCache);
    // With the cache switched off nothing matches, so each call rebuilds an entry through the same
    // path.
    const auto matches = [&](const ImageDescCacheEntry& e) {
        return cache_on && e.flags == flags && e.sharp == words;
    };
    // The two ways of a set lie next to each other: set 5 uses entries 10 and 11. The mask needs
    // ImageDescCacheSets to be a power of two.
    const u64 set = hash & (ImageDescCacheSets - 1);
    ImageDescCacheEntry& way0 = (*textures.image_desc_cache)[2 * set];
    ImageDescCacheEntry& way1 = (*textures.image_desc_cache)[2 * set + 1];

    ImageDescCacheEntry* entry = nullptr;
    if (matches(way0)) {
        entry = &way0;
    } else if (matches(way1)) {
        entry = &way1;
    } else {
        // The way used longest ago is replaced, and a tie goes to the first way.
        ImageDescCacheEntry* victim = way0.last_use <= way1.last_use ? &way0 : &way1;
        ImageDescCacheEntry* other = victim == &way0 ? &way1 : &way0;
        // A pinned entry is one whose `found_desc` is already pointed to by a binding of the
        // current stage. Overwriting it would change the description of that earlier image before
        // its view is looked up, so the other way is taken even if it was used more recently.
        if (victim->pinned == textures.bind_epoch) {
            victim = other;
        }
        if (victim->pinned == textures.bind_epoch) {
            // Both ways hold descriptors of the stage being bound (the caller checked the room).
            victim = &textures.image_desc_overflow.emplace_back();
        }
        entry = victim;
    }
    entry->last_use = ++textures.desc_use_counter;
    // Tells a hit from a chosen victim: a hit returns untouched, while a victim goes on to be
    // rebuilt.
    if (matches(*entry)) {
        return *entry;
    }
    ++textures.image_desc_rebuilds;
    entry->desc = TextureCache::ImageDesc{sharp, res};
    entry->sharp = words;
    entry->flags = flags;
    // The all-ones generation means that no image is known. Without this reset the new descriptor
    // would inherit the image and view of the one it replaced.
    entry->found_generation = ~u64{0};
    entry->found_id = {};
    entry->view_memo = {};
    return *entry;
}

// Abandons the stage and returns false in each case, so that callers can return its result
// directly.
bool Rasterizer::TextureCapacityExceeded(const Shader::Info& stage, const char* what) {
    // The stage's images found so far are not in `bound_images` yet: unflag them here.
    for (const auto& [id, desc] : textures.image_bindings) {
        if (id) {
            texture_cache.GetImage(id).binding = {};
        }
    }
    // The insertion succeeds only the first time for a shader hash, which limits the message to
    // one per shader.
    if (textures.capacity_refusals.insert(stage.pgm_hash).second) {
        LOG_ERROR(Render_Vulkan, "Shader {:#x} needs more {} than a binding holds; dropped",
                  stage.pgm_hash, what);
    }
    return false;
}

// Works in three steps: find an image for each binding, then create views and choose layouts, then
// write the descriptors. Finding comes first for the whole stage because a later binding can force
// an earlier image into the general layout. On false, the stage has been given up for lack of
// room. With `on_helper` the texture sets are left alone.
bool Rasterizer::BindTextures(const Shader::Info& stage, const PreparedStage* prepared,
                              Shader::Backend::Bindings& binding, u32& write_index,
                              bool& barrier, bool on_helper) {
    // Remembers where this stage's infos begin. The descriptor writes keep pointers into
    // `image_infos`, so its elements must not move once a write refers to them.
    const std::size_t first = image_infos.size();
    TextureSet* slot = nullptr;
    if (!on_helper && BindTexturesFromSet(stage, prepared, 0, barrier, slot)) {
        // One write per image is enough here, as a set is filled only when the stage had exactly
        // one binding per image.
        for (u32 i = 0; i < stage.images.size(); ++i) {
            set_writes[write_index++] = vk::WriteDescriptorSet{
                .dstBinding = binding.unified++,
                .dstArrayElement = 0,
                .descriptorCount = 1,
                .descriptorType = vk::DescriptorType::eSampledImage,
                .pImageInfo = &image_infos[first + i],
            };
        }
        BindSamplers(stage, prepared, binding, write_index);
        return true;
    }
    // The bindings hold pointers into the overflow and storage lists, so all of them are emptied
    // together. Raising the epoch then releases every entry pinned by the previous bind without
    // visiting the cache.
    textures.image_bindings.clear();
    textures.image_binding_entries.clear();
    textures.image_desc_overflow.clear();
    textures.image_desc_storage.clear();
    ++textures.bind_epoch;

    // One record per image resource: the descriptor type and how many consecutive infos belong to
    // it. The last loop over the images turns each into a single descriptor write.
    struct Contract {
        bool storage;
        u32 count;
    };
    boost::container::small_vector<Contract, 16> contracts;
    // Positions with a null binding keep their default entry, whose empty id BindTexturesFromSet
    // reads as null.
    std::array<TextureSetEntry, TextureSet::MaxImages> resolved{};
    bool set_ok = slot != nullptr;
    // Taken before any lookup, so that the end of the bind can tell whether finding the images
    // changed the registry.
    const u64 bind_generation = texture_cache.RegistryGeneration();

    // Room for `count` more bindings and one more stored description.
    const auto room = [&](u32 count) {
        return textures.image_bindings.size() + count <= MaxImages &&
               textures.image_desc_storage.size() < MaxImageDescStorage;
    };
    // All `count` bindings share one stored description. The entry list gets matching nulls
    // because it is read in parallel with the bindings.
    const auto bind_null = [&](bool storage, u32 count) {
        const TextureCache::ImageDesc& desc = textures.image_desc_storage.emplace_back(NullImageDesc(storage));
        for (u32 b = 0; b < count; ++b) {
            textures.image_bindings.push_back({VideoCore::ImageId{}, &desc});
            textures.image_binding_entries.push_back(nullptr);
        }
        contracts.push_back({storage, count});
    };

    for (u32 index = 0; index < stage.images.size(); ++index) {
        const Shader::ImageResource& res = stage.images[index];
        const AmdGpu::Image sharp =
            prepared != nullptr ? prepared->image_sharps[index] : res.GetSharp(stage);
        // A declared count wins. Otherwise a dynamically indexed image gets one binding per mip
        // level: base 2 and last 5 give 4. If last lies below base the count is 1, which avoids an
        // unsigned underflow.
        u32 count = res.declared_binding_count;
        if (count == 0) {
            count = res.mip_fallback_mode == Shader::MipStorageFallbackMode::DynamicIndex &&
                            sharp.last_level.Value() >= sharp.base_level.Value()
                        ? sharp.last_level.Value() - sharp.base_level.Value() + 1
                        : 1;
        }
        if (!room(count)) {
            return TextureCapacityExceeded(stage, "image bindings");
        }
        if (IsInactiveVardenneImage(stage, index)) {
            // The guest has switched this image off: it reads as nothing, and the binding is
            // never remembered in a texture set.
            bind_null(res.is_written, count);
            set_ok = false;
            continue;
        }

        const VAddr address = sharp.base_address.Value() << 8;
        static const bool warn_meta = std::getenv("VARDENNE_WARN_META_TEXTURE") != nullptr;
        if (warn_meta && address != 0 && texture_cache.IsMeta(address)) {
            LOG_WARNING(Render_Vulkan, "Unexpected metadata read by a shader (texture)");
        }
        const DataFormat data_format = sharp.GetDataFmt();
        const NumberFormat number_format = sharp.GetNumberFmt();
        // `set_ok` is left alone: this outcome depends only on the descriptor, which the set's
        // hashes cover, so the null binding may be remembered.
        if (address == 0 || data_format == DataFormat::FormatInvalid) {
            bind_null(res.is_written, count);
            continue;
        }
        // Asks whether even one byte at the address is mapped.
        const bool unmapped = memory->ClampRangeSize(address, 1) != 1;
        if (unmapped || address >= (u64{1} << 40) || !IsNamedDataFormat(data_format) ||
            !IsNamedNumberFormat(number_format)) {
            LOG_WARNING(Render_Vulkan,
                        "Rejecting invalid T# address={:#x}, pitch={}, width={}, data_format={}, "
                        "num_format={}",
                        address, sharp.pitch.Value(), sharp.width.Value(),
                        static_cast<u32>(data_format), static_cast<u32>(number_format));
            // Mapping can change while the descriptor stays the same, so an unmapped address must
            // not be remembered in a set. The other reasons for rejection lie in the descriptor's
            // own bits and can be.
            set_ok &= !unmapped;
            bind_null(res.is_written, count);
            continue;
        }
        const u32 layers = sharp.NumLayers();
        if (layers > texture_cache.MaxArrayLayers()) {
            if (refused_layer_bindings.fetch_add(1, std::memory_order_relaxed) < 8) {
                LOG_ERROR(Render_Vulkan,
                          "Refusing an image binding with {} array layers (device allows {}): "
                          "address={:#x} levels={} format={}",
                          layers, texture_cache.MaxArrayLayers(), address,
                          sharp.last_level.Value() + 1, static_cast<u32>(data_format));
            }
            bind_null(res.is_written, count);
            continue;
        }
        if (EmulatorSettingsImpl::IsDiagResourceSharpsSet()) {
            NoteOversizedBinding(stage, index, prepared != nullptr, sharp);
            if (stage.pgm_hash == InactiveImageShader) {
                LogVardenneModeCapture(stage);
            }
        }

        // Checked before the lookup, which may append one overflow entry.
        if (textures.image_desc_overflow.size() == MaxImageDescOverflow) {
            return TextureCapacityExceeded(stage, "image descriptor entries");
        }
        const u64 hash =
            prepared != nullptr ? prepared->image_hashes[index] : ImageSharpHash(sharp, res);
        ImageDescCacheEntry& entry = CachedImageDescEntry(sharp, res, hash);
        ASSERT_MSG(res.mip_fallback_mode != Shader::MipStorageFallbackMode::ConstantIndex ||
                       count == 1,
                   "Constant mip index with {} bindings", count);
        for (u32 b = 0; b < count; ++b) {
            VideoCore::ImageId id{};
            const TextureCache::ImageDesc* desc = nullptr;
            ImageDescCacheEntry* memo_entry = nullptr;
            // The remembered image answers for the unchanged description only, so the mip fallback
            // modes, which alter the range per binding, look up each time.
            if (res.mip_fallback_mode == Shader::MipStorageFallbackMode::None &&
                entry.found_generation == texture_cache.RegistryGeneration() &&
                !Ps4Toggle::Disabled(Ps4Toggle::TextureBindingMemo)) {
                // Pinning must accompany the pointer taken to `found_desc`: it keeps later images
                // of this stage from reusing the entry while the pointer is in use.
                entry.pinned = textures.bind_epoch;
                id = entry.found_id;
                desc = &entry.found_desc;
                memo_entry = &entry;
                texture_cache.GetImage(id).tick_accessed_last = scheduler.CurrentTick();
                ++textures.image_memo_hits;
            } else {
                if (textures.image_desc_storage.size() == MaxImageDescStorage) {
                    return TextureCapacityExceeded(stage, "image descriptions");
                }
                // The lookup works on a copy, so the range changes below do not leak into the
                // cached description.
                TextureCache::ImageDesc& copy = textures.image_desc_storage.emplace_back(entry.desc);
                VideoCore::SubresourceRange& range = copy.view_info.range;
                if (res.mip_fallback_mode == Shader::MipStorageFallbackMode::ConstantIndex) {
                    // With base level 1 and a constant index of 2, the view covers level 3 alone.
                    range.base.level += res.constant_mip_index;
                    range.extent.levels = 1;
                } else if (res.mip_fallback_mode ==
                           Shader::MipStorageFallbackMode::DynamicIndex) {
                    // With base level 2 and four bindings, b runs from 0 to 3 and the views cover
                    // levels 2, 3, 4 and 5, one each.
                    range.base.level += b;
                    range.extent.levels = 1;
                }
                // Read before the lookup, because FindImage may itself change the registry; an
                // image found across such a change is not remembered.
                const u64 generation = texture_cache.RegistryGeneration();
                id = texture_cache.FindImage(copy, false);
                desc = &copy;
                // The pin test protects an entry that an earlier binding of this stage already
                // points to: its `found_desc` must stay as it is, even if its generation has gone
                // stale since.
                if (id && res.mip_fallback_mode == Shader::MipStorageFallbackMode::None &&
                    generation == texture_cache.RegistryGeneration() &&
                    entry.pinned != textures.bind_epoch) {
                    entry.found_generation = generation;
                    entry.found_id = id;
                    entry.found_desc = copy;
                    entry.view_memo = {};
                }
            }
            // The binding keeps its place with an empty id, so the number of bindings still agrees
            // with the contract.
            if (!id) {
                // The texture cache refused the description (and said so).
                textures.image_bindings.push_back({VideoCore::ImageId{}, desc});
                textures.image_binding_entries.push_back(nullptr);
                continue;
            }
            VideoCore::Image* image = &texture_cache.GetImage(id);
            texture_cache.TouchImage(*image);
            // If the image has an associated depth image, that one is bound instead, and the flags
            // below go to it.
            if (image->depth_id) {
                if (const VideoCore::ImageId depth = texture_cache.GetAssociatedDepth(*image)) {
                    id = depth;
                    image = &texture_cache.GetImage(id);
                    texture_cache.TouchImage(*image);
                }
            }
            // The image was already bound when a written binding reached it, so its bindings must
            // agree on a layout that allows both reading and writing.
            if (image->binding.is_bound && res.is_written) {
                image->binding.force_general = 1;
            }
            image->binding.is_bound = 1;
            textures.image_bindings.push_back({id, desc});
            textures.image_binding_entries.push_back(memo_entry);
        }
        contracts.push_back({res.is_written, count});
    }

    // Checks images and samplers together before the first info is pushed; BindSamplers relies on
    // this.
    if (image_infos.size() + textures.image_bindings.size() + stage.samplers.size() > MaxImages) {
        return TextureCapacityExceeded(stage, "image infos");
    }
    for (std::size_t b = 0; b < textures.image_bindings.size(); ++b) {
        auto [id, desc] = textures.image_bindings[b];
        ImageDescCacheEntry* memo_entry = textures.image_binding_entries[b];
        if (!id) {
            image_infos.push_back({{}, {}, vk::ImageLayout::eGeneral});
            continue;
        }
        VideoCore::Image* image = &texture_cache.GetImage(id);
        texture_cache.TouchImage(*image);
        // The image found in the first step is no longer the one to use, so it is looked up again.
        // The memo is dropped because it belongs to the old image, and the set is not filled from
        // this bind.
        if (image->binding.needs_rebind) {
            image->binding = {};
            if (textures.image_desc_storage.size() == MaxImageDescStorage) {
                return TextureCapacityExceeded(stage, "image descriptions");
            }
            TextureCache::ImageDesc& copy = textures.image_desc_storage.emplace_back(*desc);
            id = texture_cache.FindImage(copy, false);
            desc = &copy;
            memo_entry = nullptr;
            set_ok = false;
            if (!id) {
                image_infos.push_back({{}, {}, vk::ImageLayout::eGeneral});
                continue;
            }
            image = &texture_cache.GetImage(id);
        }
        const bool storage = desc->type == TextureCache::BindingType::Storage;
        bound_images.push_back(id);
        // The view memo is passed only when the description is the entry's own, since it is valid
        // for that image and description together.
        const VideoCore::ImageView& view = texture_cache.FindTexture(
            id, *desc, memo_entry != nullptr ? &memo_entry->view_memo : nullptr, !on_helper);
        const vk::ImageView handle = *view.image_view;
        const VideoCore::SubresourceRange range = view.info.range;
        image = &texture_cache.GetImage(id);

        vk::ImageLayout layout;
        const bool is_depth = image->info.props.is_depth != 0;
        // Depth images take this branch even when they are targets. A colour image that is sampled
        // and not a target becomes shader read-only; as a target it gets the feedback loop layout
        // if the device supports it, and the general layout otherwise. The two other branches pass
        // no range to Transit.
        if ((!image->binding.is_target && !image->binding.force_general) || is_depth) {
            if (storage) {
                layout = vk::ImageLayout::eGeneral;
                barrier |= runtime.Transit(image, layout, vk::PipelineStageFlagBits2::eAllCommands,
                                           vk::AccessFlagBits2::eShaderRead |
                                               vk::AccessFlagBits2::eShaderWrite,
                                           range);
            } else {
                layout = is_depth ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                                  : vk::ImageLayout::eShaderReadOnlyOptimal;
                barrier |= runtime.Transit(image, layout, vk::PipelineStageFlagBits2::eAllCommands,
                                           vk::AccessFlagBits2::eShaderRead, range);
            }
        } else if (image->binding.is_target &&
                   instance.IsAttachmentFeedbackLoopLayoutSupported()) {
            layout = vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT;
            barrier |= runtime.Transit(image, layout, vk::PipelineStageFlagBits2::eAllGraphics,
                                       vk::AccessFlagBits2::eShaderRead);
        } else {
            layout = vk::ImageLayout::eGeneral;
            barrier |= runtime.Transit(image, layout, vk::PipelineStageFlagBits2::eAllCommands,
                                       vk::AccessFlagBits2::eShaderRead |
                                           vk::AccessFlagBits2::eShaderWrite);
        }
        image->AddUsageAtomic([storage](VideoCore::Image::Usage& usage) {
            if (storage) {
                usage.storage = 1;
            } else {
                usage.texture = 1;
            }
        });
        if (FrameCapture::Active()) {
            FrameCapture::Sampled(image->info, storage);
        }
        image_infos.push_back({{}, handle, layout});
        if (set_ok && b < TextureSet::MaxImages) {
            resolved[b] = {id, handle, image->backing, range, false};
            // Storage use, a render target or the forced general layout each spoil the set,
            // because BindTexturesFromSet restores nothing but read-only layouts. Once false, the
            // flag stays false for the rest of the stage.
            set_ok = !storage && !image->binding.is_target && !image->binding.force_general;
        }
    }

    if (slot != nullptr) {
        // An image with several bindings, such as one with a declared count of 4, breaks the
        // one-to-one match between entries and images that a set needs. Key 0 drops the set, so
        // the next bind claims it anew.
        if (!set_ok || textures.image_bindings.size() != stage.images.size()) {
            slot->key = 0;
        } else if (texture_cache.RegistryGeneration() != bind_generation) {
            // This bind changed the registry (it found an image by creating it), so its
            // descriptor entries could not take the images as found. A set filled now would
            // serve the stage from then on while the entries never learn them, which keeps the
            // stage from the bind helper; and an image found before a change need not be the
            // answer after it. The set stays tagged and unfilled: the next bind finds the
            // images in a steady registry, the entries remember them and the set is filled.
        } else {
            slot->generation = bind_generation;
            slot->scene_generation = 0;
            slot->count = static_cast<u32>(stage.images.size());
            slot->entries = resolved;
        }
    }

    std::size_t info_index = first;
    // Binding numbers advance by the descriptor count, not by one: a contract of 4 at binding 10
    // puts the next resource at 14. The info index moves by the same amount, which keeps each
    // write at its own infos.
    for (const Contract& contract : contracts) {
        set_writes[write_index++] = vk::WriteDescriptorSet{
            .dstBinding = binding.unified,
            .dstArrayElement = 0,
            .descriptorCount = contract.count,
            .descriptorType = contract.storage ? vk::DescriptorType::eStorageImage
                                               : vk::DescriptorType::eSampledImage,
            .pImageInfo = &image_infos[info_index],
        };
        info_index += contract.count;
        binding.unified += contract.count;
    }
    BindSamplers(stage, prepared, binding, write_index);
    return true;
}

// Appends the samplers after the images, continuing the same binding numbers and info list. Both
// paths of BindTextures have already counted these samplers against MaxImages.
void Rasterizer::BindSamplers(const Shader::Info& stage, const PreparedStage* prepared,
                              Shader::Backend::Bindings& binding, u32& write_index) {
    const AmdGpu::Regs& regs = Regs();
    for (u32 index = 0; index < stage.samplers.size(); ++index) {
        const Shader::SamplerResource& res = stage.samplers[index];
        AmdGpu::Sampler sharp =
            prepared != nullptr ? prepared->sampler_sharps[index] : res.GetSharp(stage);
        const u32 max_aniso = static_cast<u32>(sharp.max_aniso.Value());
        const u32 filter_mode = sharp.filter_mode.Value();
        const u32 mip_filter = static_cast<u32>(sharp.mip_filter.Value());
        const u32 border_type = static_cast<u32>(sharp.border_color_type.Value());
        const u64 border_base = u64{regs.ta_bc_base.base_addr} << 8;
        // Accepts max_aniso 0 to 4 and both filter values 0 to 2. Border type 3 is refused only
        // when the border colour base address is zero.
        if (max_aniso >= 5 || filter_mode == 3 || mip_filter == 3 ||
            (border_type == 3 && border_base == 0)) {
            if (rejected_samplers.fetch_add(1, std::memory_order_relaxed) < 4) {
                LOG_WARNING(Render_Vulkan,
                            "Rejecting an invalid sampler: max_aniso={}, filter_mode={}, "
                            "mip_filter={}, border_color_type={}, border_color_base={:#x}",
                            max_aniso, filter_mode, mip_filter, border_type, border_base);
            }
            // A rejected sampler is replaced by a value-initialised one and not skipped, so the
            // later binding numbers stay in step with the shader.
            sharp = AmdGpu::Sampler{};
        }
        // Depth samplers get no LOD bias; the others take the rasterizer's `sampler_lod_bias`.
        const vk::Sampler sampler = texture_cache.GetSampler(
            sharp, regs.ta_bc_base, res.is_depth, res.is_depth ? 0.0f : sampler_lod_bias);
        image_infos.push_back({sampler, {}, vk::ImageLayout::eGeneral});
        set_writes[write_index++] = vk::WriteDescriptorSet{
            .dstBinding = binding.unified,
            .dstArrayElement = 0,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eSampler,
            .pImageInfo = &image_infos.back(),
        };
        ++binding.unified;
    }
}

} // namespace Vulkan
