/*
 * Rebuilds a stage's buffer, image and sampler descriptors from their recorded sources. The
 * GetSharp methods first check the loaded dwords against the current flat buffer, then copy them,
 * then apply the post-op; buffers and images that fail a later test are replaced by null or dummy
 * descriptors. The check has to come first, because the copying steps index the flat buffer
 * without looking at its length. Only an image whose guard marks it inactive returns before the
 * check. The records are read and not changed; the shared state here is a set of atomic counters
 * that limit logging.
 */
#include "shader_recompiler/resource.h"

#include <atomic>
#include <bit>

#include <fmt/ranges.h>

#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shim/ps4_settings.h"

namespace Shader {

namespace {

// Process-wide diagnostic counters.
std::atomic<u32> invalid_readconst_count{0};
std::atomic<u32> inactive_image_notes{0};

// Compared with the counter's value before the increment, so previous values 0 to 15 log and the
// seventeenth invalid pointer is silent.
constexpr u32 InvalidReadConstLogLimit = 16;
constexpr u32 InactiveImageNoteLimit = 32;

// A 1x1 two-dimensional image at address 0: Format8_8_8_8 Unorm, swizzle xyzw, tiling 13.
constexpr std::array<u32, 8> NullImageDwords{0, 0x00a00000, 0, 0x90d00fac, 0, 0, 0, 0};
// The same with Format32 Float.
constexpr std::array<u32, 8> DepthNullImageDwords{0, 0x1c400000, 0, 0x90d00fac, 0, 0, 0, 0};

// Copies bytes rather than casting the pointer, which avoids aliasing and alignment problems. The
// size assertion rejects a dword count that does not match T, such as four dwords for an image.
template <typename T, std::size_t N>
T FromDwords(const std::array<u32, N>& dwords) {
    static_assert(sizeof(T) == N * 4);
    T value;
    std::memcpy(static_cast<void*>(&value), dwords.data(), sizeof(T));
    return value;
}

template <typename T>
std::array<u32, sizeof(T) / 4> ToDwords(const T& value) {
    std::array<u32, sizeof(T) / 4> dwords;
    std::memcpy(dwords.data(), static_cast<const void*>(&value), sizeof(T));
    return dwords;
}

// The depth variant uses Format32 because ImageResource::GetSharp accepts only Format16 and
// Format32 for depth images, so the placeholder stays within that set.
AmdGpu::Image NullImage(bool is_depth) {
    return FromDwords<AmdGpu::Image>(is_depth ? DepthNullImageDwords : NullImageDwords);
}

// Dwords [0, count) of a fetch whose sources were checked; a loaded dword with an unknown
// position is a broken invariant.
template <typename T>
void FetchChecked(const SharpFetch<T>& fetch, std::span<const u32> flat, u32 count, u32* out,
                  const char* failure) {
    for (u32 i = 0; i < count; ++i) {
        if (fetch.IsLoaded(i)) {
            if (fetch.offsets[i] == UnknownSharpLocation) {
                UNREACHABLE_MSG("{}", failure);
            }
            // Not bounds-checked here: the caller must have passed the same fetch and at least the
            // same count through RequireResolvedSharpSource against this flat buffer.
            out[i] = flat[fetch.offsets[i]];
        } else {
            out[i] = fetch.immediates[i];
        }
    }
}

// Claims one record of a budget; false once it is spent.
bool ClaimBudget(std::atomic<u32>& used, u32 limit) {
    u32 current = used.load(std::memory_order_relaxed);
    while (current < limit) {
        // A failed exchange reloads current, so the limit is tested again before the next try and
        // the counter cannot pass it. If two threads read 15 with a limit of 16, one moves it to
        // 16 and the other then returns false. Relaxed order suffices because the counter guards
        // no other data.
        if (used.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

} // namespace

template <u32 N, typename T>
void RequireResolvedSharpSource(const Info& info, const char* kind, const SharpFetch<T>& fetch) {
    static_assert(N <= SharpFetch<T>::NumDwords);
    const std::span<const u32> flat = info.FlatUserData();
    // Only the first N dwords are examined, so later ones may stay unresolved. With a flat size of
    // 20, position 19 passes and 20 fails; a logged location of 65535 is the unknown marker.
    const std::optional<u32> dword = fetch.UnresolvedDword(flat.size(), N);
    if (!dword) [[likely]] {
        return;
    }
    const u16 location = fetch.offsets[*dword];
    LOG_ERROR(Render_Recompiler,
              "Unresolved {} descriptor: shader={:#018x} stage={} dword={} location={} "
              "flat_size={} load_mask={:#x} locations={}",
              kind, info.pgm_hash, info.StageName(), *dword, location, flat.size(),
              fetch.load_mask, fetch.offsets);
    UNREACHABLE_MSG("Cannot bind {} descriptor: dword {} has an unknown or out-of-range SRT "
                    "source (location {}, flat size {})",
                    kind, *dword, location, flat.size());
}

// The template body is visible only in this source file, so each combination of N and T used
// elsewhere needs an instantiation here or linking fails.
template void RequireResolvedSharpSource<4, AmdGpu::Buffer>(const Info&, const char*,
                                                            const SharpFetch<AmdGpu::Buffer>&);
template void RequireResolvedSharpSource<2, AmdGpu::Buffer>(const Info&, const char*,
                                                            const SharpFetch<AmdGpu::Buffer>&);
template void RequireResolvedSharpSource<8, AmdGpu::Image>(const Info&, const char*,
                                                           const SharpFetch<AmdGpu::Image>&);
template void RequireResolvedSharpSource<4, AmdGpu::Image>(const Info&, const char*,
                                                           const SharpFetch<AmdGpu::Image>&);
template void RequireResolvedSharpSource<4, AmdGpu::Sampler>(const Info&, const char*,
                                                             const SharpFetch<AmdGpu::Sampler>&);
template void RequireResolvedSharpSource<1, u32>(const Info&, const char*, const SharpFetch<u32>&);

AmdGpu::Buffer BufferResource::GetSharp(const Info& info) const noexcept {
    const std::span<const u32> flat = info.FlatUserData();
    std::array<u32, 4> dw{};

    // A ReadConst record describes a two-dword pointer, not a whole descriptor, so dwords 2 and 3
    // of the fetch are neither checked nor read, and the post-op is not applied.
    if (buffer_type == BufferType::ReadConst) {
        RequireResolvedSharpSource<2>(info, "ReadConst pointer", sharp_fetch);
        FetchChecked(sharp_fetch, flat, 2, dw.data(), "Validated ReadConst pointer fetch failed");
        const u64 address = u64{dw[0]} | (u64{dw[1]} << 32);
        // Dword 1 of a buffer descriptor holds address bits 32 to 39 in its low byte. A larger
        // value would spill into the stride and flag bits above it, so 0xFF is accepted and 0x100
        // is not.
        if (dw[1] < 256) {
            // Below 2^40: a synthetic descriptor over the range the reads cover.
            return FromDwords<AmdGpu::Buffer>(std::array<u32, 4>{dw[0], dw[1], readconst_size_bytes, 0});
        }
        if (invalid_readconst_count.fetch_add(1, std::memory_order_relaxed) <
            InvalidReadConstLogLimit) {
            LOG_ERROR(Render_Recompiler,
                      "Invalid ReadConst pointer: shader={:#018x} stage={} resource={} raw={:08x} "
                      "{:08x} address={:#018x} requested_bytes={} flat_size={} load_mask={:#x} "
                      "locations={} immediates={}",
                      info.pgm_hash, info.StageName(), static_cast<const void*>(this), dw[0],
                      dw[1], address, readconst_size_bytes, flat.size(), sharp_fetch.load_mask,
                      sharp_fetch.offsets, sharp_fetch.immediates);
            LOG_ERROR(Render_Recompiler, "ReadConst source snapshot: info={} user_data={} flat_data={}",
                      static_cast<const void*>(&info), info.UserData(), flat);
        }
        // A pointer with a bad value yields an all-zero descriptor and execution goes on, whereas
        // an unresolved source stops in the check above.
        return FromDwords<AmdGpu::Buffer>(std::array<u32, 4>{});
    }

    RequireResolvedSharpSource<4>(info, "buffer", sharp_fetch);
    FetchChecked(sharp_fetch, flat, 4, dw.data(), "Validated buffer descriptor fetch failed");

    switch (post_op) {
    case SharpFetchPostOp::BitwiseOrDw1WithImm:
        dw[1] |= post_op_dw1_mask;
        break;
    case SharpFetchPostOp::OffsetByProgramBase: {
        // The 40-bit base address moves by the program base; stride and flags stay.
        const u64 sum = (u64{dw[0]} | (u64{dw[1]} << 32)) + info.ProgramBase();
        // The sum can carry from dword 0 into dword 1. With dw[0] = 0xFFFFF000, a low byte of 0x12
        // in dw[1] and a program base of 0x2000, dw[0] becomes 0x1000 and the low byte 0x13. A
        // carry out of bit 39 is masked off, so it cannot reach the stride.
        dw[0] = static_cast<u32>(sum);
        dw[1] = (dw[1] & 0xFFFFFF00U) | static_cast<u32>((sum >> 32) & 0xFF);
        break;
    }
    default:
        break;
    }

    // True when either of the top two bits is set. The post-ops change only dwords 0 and 1, so
    // they cannot influence this test.
    if (dw[3] >= 0x40000000U) {
        // Its type field says this is not a buffer descriptor.
        return FromDwords<AmdGpu::Buffer>(std::array<u32, 4>{1, 0, 0, 0});
    }
    return FromDwords<AmdGpu::Buffer>(dw);
}

std::optional<u32> UniformResourceGuard::InactiveCount(const Info& info) const noexcept {
    if (!count.IsLoaded(0)) {
        return count.immediates[0];
    }
    const std::span<const u32> flat = info.FlatUserData();
    const u16 offset = count.offsets[0];
    // An unresolved count is not fatal, unlike an unresolved descriptor: the empty result makes
    // IsUniformlyInactive answer false, and the image takes the normal, checked path.
    if (offset == UnknownSharpLocation || offset >= flat.size()) {
        return std::nullopt;
    }
    return flat[offset];
}

std::optional<u32> ImageResource::InactiveGuardCount(const Info& info) const noexcept {
    if (!uniform_guard.enabled || uniform_guard.proven_uses == 0) {
        return std::nullopt;
    }
    return uniform_guard.InactiveCount(info);
}

u32 ImageResource::NumBindingsFromSharp(const AmdGpu::Image& image) const noexcept {
    if (mip_fallback_mode != MipStorageFallbackMode::DynamicIndex) {
        return 1;
    }
    // Levels 2 to 5 give 4 bindings. Base 3 with last 1 would wrap to 0xFFFFFFFF in unsigned
    // arithmetic, hence the comparison before subtracting.
    const u32 base = image.base_level.Value();
    const u32 last = image.last_level.Value();
    // A guest descriptor whose last level lies below its base level has one level.
    return last >= base ? last - base + 1 : 1;
}

bool ImageResource::Fetch(std::span<const u32> flat, AmdGpu::Image& out) const noexcept {
    if (!is_r128) {
        return sharp_fetch.Fetch(flat, out);
    }
    // Starts from the caller's contents so that dwords 4 to 7 survive; GetSharp passes a zeroed
    // image. On failure out is left untouched, because it is assigned only after the loop.
    std::array<u32, 8> dw = ToDwords(out);
    for (u32 i = 0; i < 4; ++i) {
        if (sharp_fetch.IsLoaded(i)) {
            if (sharp_fetch.offsets[i] == UnknownSharpLocation) {
                return false;
            }
            dw[i] = flat[sharp_fetch.offsets[i]];
        } else {
            dw[i] = sharp_fetch.immediates[i];
        }
    }
    out = FromDwords<AmdGpu::Image>(dw);
    out.pitch = out.width.Value();
    return true;
}

bool ImageResource::IsUniformlyInactive(const Info& info) const noexcept {
    // The placeholder is a plain colour image, so depth, atomic, written, r128, post-processed and
    // mip-fallback images are excluded and always fetch their real descriptor.
    const bool guarded = !is_depth && !is_atomic && !is_written && !is_r128 &&
                         post_op == SharpFetchPostOp::None &&
                         mip_fallback_mode == MipStorageFallbackMode::None;
    if (!guarded) {
        return false;
    }
    const std::optional<u32> count = InactiveGuardCount(info);
    // With a threshold of 0, a count of 0 is inactive and a count of 1 is active.
    return count && *count <= uniform_guard.threshold;
}

AmdGpu::Image ImageResource::GetSharp(const Info& info) const noexcept {
    // Must precede the source check: the descriptor of an image that is not sampled may be
    // unresolved, and the check would stop the process for it.
    if (IsUniformlyInactive(info)) {
        // Holds a value here, since IsUniformlyInactive returns true only after obtaining one; the
        // log below dereferences it on that basis.
        const std::optional<u32> count = InactiveGuardCount(info);
        if (EmulatorSettingsImpl::IsDiagResourceSharpsEnabled() &&
            inactive_image_notes.fetch_add(1, std::memory_order_relaxed) <
                InactiveImageNoteLimit) {
            LOG_INFO(Render_Recompiler,
                     "Inactive sampled image: shader={:#018x} stage={} resource={} info={} "
                     "count={} threshold={} source_mask={:#x} source={} immediate={} "
                     "flat_size={} proven_uses={} contract=float-sampled-placeholder",
                     info.pgm_hash, info.StageName(), static_cast<const void*>(this),
                     static_cast<const void*>(&info), *count, uniform_guard.threshold,
                     uniform_guard.count.load_mask, uniform_guard.count.offsets[0],
                     uniform_guard.count.immediates[0], info.FlatUserData().size(),
                     uniform_guard.proven_uses);
        }
        return NullImage(false);
    }

    AmdGpu::Image image = FromDwords<AmdGpu::Image>(std::array<u32, 8>{});
    if (is_r128) {
        RequireResolvedSharpSource<4>(info, "image-r128", sharp_fetch);
    } else {
        RequireResolvedSharpSource<8>(info, "image", sharp_fetch);
    }
    if (!Fetch(info.FlatUserData(), image)) {
        UNREACHABLE_MSG("Validated image descriptor fetch failed");
    }
    // Traced before the post-op and the null replacements, so the log shows the descriptor as
    // fetched.
    TraceImageSharp(info, sharp_fetch, image, is_r128);

    if (post_op == SharpFetchPostOp::ConvertCubeTo2DArray) {
        // Every cube becomes six array layers.
        image.type = AmdGpu::ImageType::Color2DArray;
        // The field stores the layer count minus one: d + 1 cubes become 6(d + 1) - 1 = 6d + 5. A
        // single cube, depth 0, gives 5, meaning six layers. The mask keeps the result within 13
        // bits.
        image.depth = (image.depth.Value() * 6 + 5) & 0x1FFF;
    } else if ((image.raw1 >> 63) == 0) {
        // The type field does not name an image type.
        return NullImage(is_depth);
    }

    // The field counts 256-byte units. A base of 0 skips the mapping query and is passed on as it
    // is.
    const VAddr base = image.base_address.Value() << 8;
    if (base != 0 && !Info::IsImageBaseMapped(base)) {
        return NullImage(is_depth);
    }

    if (is_depth) {
        const AmdGpu::DataFormat format = image.data_format.Value();
        if (format != AmdGpu::DataFormat::Format16 && format != AmdGpu::DataFormat::Format32) {
            return NullImage(true);
        }
    }
    return image;
}

AmdGpu::Sampler SamplerResource::GetSharp(const Info& info) const noexcept {
    RequireResolvedSharpSource<4>(info, "sampler", sharp_fetch);
    const std::span<const u32> flat = info.FlatUserData();
    std::array<u32, 4> dw{};
    FetchChecked(sharp_fetch, flat, 4, dw.data(), "Validated sampler descriptor fetch failed");

    constexpr u32 ClampBits = 0x1FF;
    constexpr u32 MaxAnisoBits = 0x7U << 9;
    constexpr u32 AnisoThresholdBits = 0x7U << 16;
    switch (post_op) {
    case SharpFetchPostOp::DisableAnisoIfSingleLod: {
        SharpFetch<u32> dependency;
        // Without the load bit the dword would count as an immediate and pass the check, leaving
        // the direct read of flat below unguarded.
        dependency.load_mask = 1;
        dependency.offsets[0] = post_op_tsharp_dw3_off;
        RequireResolvedSharpSource<1>(info, "sampler LOD dependency", dependency);
        // base_level and last_level of the image descriptor's dword 3.
        const u32 image_dw3 = flat[post_op_tsharp_dw3_off];
        // Covers bits 12 to 19, both level fields together, so anisotropy is dropped only when
        // both are 0. Base 0 with last 3 gives 0x30 and leaves the sampler alone.
        if (((image_dw3 >> 12) & 0xFF) == 0) {
            dw[0] &= ~MaxAnisoBits;
        }
        break;
    }
    case SharpFetchPostOp::ForceRepeatXyzClamp:
        dw[0] &= ~ClampBits;
        break;
    case SharpFetchPostOp::ForceLastTexelXyClamp:
        // 0x12 puts 2 into bits 0 to 2 and bits 3 to 5, for x and y, and leaves the z field at 0,
        // the value ForceRepeatXyzClamp gives all three.
        dw[0] = (dw[0] & ~ClampBits) | 0x12;
        break;
    case SharpFetchPostOp::ClearAnisoRatioAndThreshold:
        dw[0] &= ~(MaxAnisoBits | AnisoThresholdBits);
        break;
    default:
        break;
    }
    return FromDwords<AmdGpu::Sampler>(dw);
}

namespace {
// Separate counters keep the many ordinary images from using up the records meant for packed and
// oversized ones.
std::atomic<u32> traced_images{0};
std::atomic<u32> traced_packed_images{0};
std::atomic<u32> traced_oversized_images{0};

constexpr u32 TraceImageBudget = 512;
constexpr u32 TracePackedBudget = 16;
constexpr u32 TraceOversizedBudget = 16;
constexpr u32 OversizedLayers = 2048;
} // namespace

void TraceImageSharp(const Info& info, const SharpFetch<AmdGpu::Image>& fetch,
                     const AmdGpu::Image& image, bool r128) {
    if (!EmulatorSettingsImpl::IsDiagResourceSharpsEnabled()) [[likely]] {
        return;
    }
    const AmdGpu::DataFormat format = image.data_format.Value();
    const bool packed =
        format == AmdGpu::DataFormat::FormatGB_GR || format == AmdGpu::DataFormat::FormatBG_RG;
    const u32 layers = image.NumLayers();
    // Rounds up to a power of two first: 2048 layers are not oversized, while 2049 round to 4096
    // and are.
    const bool oversized = std::bit_ceil(layers) > OversizedLayers;
    // Oversized wins over packed, so an image that is both spends only the oversized budget; it
    // then produces both records below.
    const bool claimed = oversized ? ClaimBudget(traced_oversized_images, TraceOversizedBudget)
                         : packed  ? ClaimBudget(traced_packed_images, TracePackedBudget)
                                   : ClaimBudget(traced_images, TraceImageBudget);
    if (!claimed) {
        return;
    }
    const std::array<u32, 8> raw = ToDwords(image);
    if (oversized) {
        LOG_WARNING(Render_Recompiler,
                    "Oversized image root sources: fetch={} info={} shader={:#018x} stage={} "
                    "r128={} type={} depth={} pitch={} layers={} root_ud={} flat={} flat_size={}",
                    static_cast<const void*>(&fetch), static_cast<const void*>(&info),
                    info.pgm_hash, info.StageName(), r128,
                    static_cast<u32>(image.type.Value()), image.depth.Value(),
                    image.pitch.Value(), layers, info.UserData(), info.FlatUserData(),
                    info.FlatUserData().size());
    }
    LOG_WARNING(Render_Recompiler,
                "Image sharp fetch: resource={} packed_context={} shader={:#018x} stage={} "
                "r128={} load_mask={:#x} locations={} raw={:08x} {:08x} {:08x} {:08x} {:08x} "
                "{:08x} {:08x} {:08x}",
                static_cast<const void*>(&fetch), packed, info.pgm_hash, info.StageName(), r128,
                fetch.load_mask, fetch.offsets, raw[0], raw[1], raw[2], raw[3], raw[4], raw[5],
                raw[6], raw[7]);
}

} // namespace Shader
