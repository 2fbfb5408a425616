/*
 * Turns guest descriptions of a surface (display buffer attributes, colour or depth registers, a
 * texture sharp) into an ImageInfo with host format, extent, tiling and the byte layout of its
 * levels. The display and texture constructors fill the fields and then call UpdateSize, which
 * lays out the levels; the colour and depth constructors size a single level straight from the
 * registers. A description that cannot be laid out is marked in `rejection` and the constructor
 * returns early, so callers must check that field before using sizes. MipOf and SliceOf compare
 * two finished infos by address, pitch and extent to find one surface inside another. Rejection
 * and logging counters are shared by the whole process.
 */
#include "video_core/texture_cache/image_info.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/assert.h"
#include "core/libraries/videoout/buffer.h"
#include "shim/ps4_settings.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/texture_cache/host_compatibility.h"

namespace VideoCore {

namespace {

using AmdGpu::ArrayMode;
using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;

// Guest sizes and offsets are stored as u32. Sums are made in u64 and compared with this limit
// before they are narrowed.
constexpr u64 MaxU32 = 0xFFFFFFFFull;
// Caps the log lines per kind; the counters go on rising past it.
constexpr u32 LoggedRejectionsPerKind = 16;
constexpr u32 NumMacroTileModes = 27; // Depth2DThin64 to Thick3DXThick
constexpr u32 NumMacroSampleCounts = 4;
constexpr u32 NumMacroElementSizes = 5; // 8, 16, 32, 64 and 128 bits

// Indexed by the numeric value of ImageRejection, so every kind must stay below
// NumImageRejections.
std::array<std::atomic<u64>, NumImageRejections> rejection_counts{};
// These three each limit a different sharp log, so heavy use of one leaves the quota of the others
// untouched.
std::atomic<u32> invalid_layout_sharps{0};
std::atomic<u32> decode_records{0};
std::atomic<u32> oversized_decode_records{0};

// Marks the info refused and logs why, for the first few of each kind.
template <typename... Args>
void Reject(ImageInfo& info, ImageRejection kind, fmt::format_string<Args...> format,
            Args&&... args) {
    // This does not leave the caller: each constructor must return after it. Fields filled earlier
    // keep their values.
    info.rejection = kind;
    // fetch_add gives the count before this rejection, hence the added 1: the 16th of a kind is
    // still logged, the 17th is just counted.
    const u64 count = rejection_counts[static_cast<u32>(kind)].fetch_add(1) + 1;
    if (count <= LoggedRejectionsPerKind) {
        LOG_ERROR(Render_Vulkan, "Image refused ({}): {}", NameOf(kind),
                  fmt::format(format, std::forward<Args>(args)...));
    }
}

// Works by division, so the alignment need not be a power of two but must not be zero.
// AlignUp(1921, 128) is 2048 / 128 * 128 = 2048, while 1920 stays 1920.
constexpr u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Zero and one both give 1, so a level shifted down to nothing still has an extent; 5 gives 8.
constexpr u32 NextPow2(u32 value) {
    return value <= 1 ? 1 : std::bit_ceil(value);
}

// A range test: it holds as long as the block formats have consecutive values in the enum.
bool IsBlockFormat(DataFormat format) {
    return format >= DataFormat::FormatBc1 && format <= DataFormat::FormatBc7;
}

// Pitch, height and slice bytes of a 1D-tiled level (also the small-level fallback of macro
// tiling).
MacroTiledSize Size1DTiled(u64 pitch, u64 height, u32 thickness, u32 bpp, u32 num_samples) {
    // Micro tiles are 8 x 8 elements, so both sides are first rounded to 8. The pitch then grows a
    // tile at a time until the bytes of one tile thickness are a multiple of 256. With 8 x 8
    // elements of 8 bits, one sample and thickness 1, the size goes 64, 128, 192, 256 and the
    // pitch ends at 32. A height of 0 gives size 0 and ends the loop at once.
    u64 aligned_height = AlignUp(height, 8);
    u64 aligned_pitch = AlignUp(pitch, 8);
    // Captures by reference, so each call sees the pitch as widened by the loop.
    const auto slice = [&] { return aligned_pitch * num_samples * aligned_height * bpp / 8; };
    u64 size = slice();
    while ((thickness * size) % 256 != 0) {
        aligned_pitch += 8;
        size = slice();
    }
    // The last member marks the result as micro tiled; UpdateSize reads it to find where a
    // macro-tiled mip chain changes over.
    return {static_cast<u32>(aligned_pitch), static_cast<u32>(aligned_height), size, true};
}

using MacroTable =
    std::array<std::array<std::array<Extent2D, NumMacroElementSizes>, NumMacroTileModes>,
               NumMacroSampleCounts>;

// One macro tile spans the pipes and banks of the tile-mode and macro-tile-mode tables:
// 8 x bank width x pipes x aspect texels wide and 8 x bank height x banks / aspect high.
MacroTable MakeMacroTable(bool alt) {
    // Value-initialised to 0 x 0. Modes skipped below keep that extent, which ImageSizeMacroTiled
    // takes as "no macro tile" and asserts on.
    MacroTable table{};
    for (u32 sample_index = 0; sample_index < NumMacroSampleCounts; ++sample_index) {
        for (u32 mode_index = 0; mode_index < NumMacroTileModes; ++mode_index) {
            const auto tile_mode = static_cast<TileMode>(mode_index);
            if (!AmdGpu::IsMacroTiled(AmdGpu::GetArrayMode(tile_mode))) {
                continue;
            }
            for (u32 size_index = 0; size_index < NumMacroElementSizes; ++size_index) {
                const u32 bpp = 8u << size_index;
                const AmdGpu::MacroTileMode macro =
                    AmdGpu::CalculateMacrotileMode(tile_mode, bpp, 1u << sample_index);
                const u32 pipes = AmdGpu::GetPipeCount(alt ? AmdGpu::GetAltPipeConfig(tile_mode)
                                                           : AmdGpu::GetPipeConfig(tile_mode));
                const u32 bank_width = AmdGpu::GetBankWidth(macro);
                const u32 bank_height =
                    alt ? AmdGpu::GetAltBankHeight(macro) : AmdGpu::GetBankHeight(macro);
                const u32 banks = alt ? AmdGpu::GetAltNumBanks(macro) : AmdGpu::GetNumBanks(macro);
                const u32 aspect =
                    alt ? AmdGpu::GetAltMacrotileAspect(macro) : AmdGpu::GetMacrotileAspect(macro);
                // With bank width and height 1, 8 pipes, 16 banks and aspect 2 this gives 8 * 1 *
                // 8 * 2 = 128 wide and 8 * 1 * 16 / 2 = 64 high. The height multiplies before it
                // divides, so no fraction of banks / aspect is lost early.
                table[sample_index][mode_index][size_index] = {
                    8 * bank_width * pipes * aspect,
                    8 * bank_height * banks / aspect,
                };
            }
        }
    }
    return table;
}

// The colour buffer's pitch and height registers in texels.
u32 ColorPitch(const AmdGpu::ColorBuffer& buffer) {
    // The register holds the number of 8-texel tiles less one: 239 stands for 240 tiles, a pitch
    // of 1920. The result is at least 8, so ColorHeight can divide by it.
    return (buffer.pitch.tile_max.Value() + 1) * 8;
}
u32 ColorHeight(const AmdGpu::ColorBuffer& buffer) {
    // The slice register counts 8 x 8 tiles less one, so the height follows from area over pitch:
    // 32639 with a pitch of 1920 gives 32640 * 64 / 1920 = 1088. This is the padded height of the
    // surface, not the drawn one.
    return static_cast<u32>((u64{buffer.slice.tile_max.Value()} + 1) * 64 / ColorPitch(buffer));
}

} // namespace

u32 NumLayers(const AmdGpu::Image& image) {
    return image.NumLayers();
}

namespace {

// Folds array, cube and multisampled types into their plain dimension. What is dropped here is
// kept elsewhere, in resources.layers and num_samples, so comparing the `type` of two infos
// ignores whether either is an array.
ImageType GetBaseType(ImageType type) {
    switch (type) {
    case ImageType::Cube:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        return ImageType::Color2D;
    case ImageType::Color1DArray:
        return ImageType::Color1D;
    default:
        return type;
    }
}

// Passes if either order does, so the answer does not depend on which surface is asked about the
// other.
bool FormatsCompatible(vk::Format a, vk::Format b) {
    return IsVulkanFormatCompatible(a, b) || IsVulkanFormatCompatible(b, a);
}

} // namespace

// Includes rejections that were past the logging cap.
u64 ImageRejectionCount(ImageRejection rejection) {
    return rejection_counts[static_cast<u32>(rejection)].load();
}

// Looks up the macro tile size in elements. Both tables are built on the first call, and the
// language makes that initialisation safe between threads; later calls just index. A bad sample
// count or element size stops on the assertions, while a tile mode outside the table returns a
// zero extent.
Extent2D GetMacroTileExtents(TileMode tile_mode, u32 bpp, u32 num_samples, bool alt) {
    static const MacroTable normal = MakeMacroTable(false);
    static const MacroTable alternate = MakeMacroTable(true);
    ASSERT_MSG(num_samples >= 1 && num_samples <= 8 && std::has_single_bit(num_samples),
               "Invalid sample count {} for macro tiling", num_samples);
    ASSERT_MSG(bpp >= 8 && bpp <= 128, "Invalid bits per element {} for macro tiling", bpp);
    const auto mode_index = static_cast<u32>(tile_mode);
    if (mode_index >= NumMacroTileModes) {
        return {};
    }
    const u32 sample_index = static_cast<u32>(std::countr_zero(num_samples));
    // Maps 8, 16, 32, 64 and 128 bits to columns 0 to 4: 32 has bit width 6, and 6 - 1 - 3 = 2.
    // The assertion on bpp above keeps the index inside the table.
    const u32 size_index = static_cast<u32>(std::bit_width(bpp) - 1) - 3;
    return (alt ? alternate : normal)[sample_index][mode_index][size_index];
}

// Sizes one slice of one level, with pitch and height in elements (blocks for block formats). The
// tile mode must be macro tiled.
MacroTiledSize ImageSizeMacroTiled(u32 pitch, u32 height, u32 thickness, u32 bpp,
                                   u32 num_samples, TileMode tile_mode, u32 mip, bool alt) {
    const Extent2D macro = GetMacroTileExtents(tile_mode, bpp, num_samples, alt);
    ASSERT_MSG(macro.width != 0 && macro.height != 0, "Tile mode {} has no macro tile",
               AmdGpu::NameOf(tile_mode));
    // A level after the first that is smaller than a macro tile in either direction is stored with
    // 1D tiling. Level 0 is exempt and is padded to a whole macro tile however small it is.
    if (mip > 0 && (pitch < macro.width || height < macro.height)) {
        return Size1DTiled(pitch, height, thickness, bpp, num_samples);
    }
    const u64 aligned_pitch = AlignUp(pitch, macro.width);
    const u64 aligned_height = AlignUp(height, macro.height);
    // For 1920 x 1080 at 32 bits, one sample and a 128 x 64 macro tile, the pitch stays 1920, the
    // height becomes 1088 and the slice takes 8355840 bytes. The u64 factors keep the product from
    // wrapping at 32 bits.
    const u64 size = (u64{num_samples} * bpp * aligned_pitch * aligned_height + 7) / 8;
    return {static_cast<u32>(aligned_pitch), static_cast<u32>(aligned_height), size};
}

// Dumps a texture descriptor as raw words and then how the shader fetched it. Callers with a quota
// pass a record number from 1 up; 0 marks a dump outside any quota.
void LogResourceSharp(const AmdGpu::Image& image, const Shader::ImageResource& desc, u32 record,
                      std::string_view reason) {
    std::array<u32, 8> words{};
    // Copies the first 32 bytes of the descriptor, so the log shows its bits before any field is
    // decoded.
    std::memcpy(words.data(), &image, sizeof(words));
    LOG_CRITICAL(Render_Vulkan,
                 "Resource sharp capture {} ({}): resource={} sharp=[{:08x} {:08x} {:08x} {:08x} "
                 "{:08x} {:08x} {:08x} {:08x}]",
                 record, reason, fmt::ptr(&desc), words[0], words[1], words[2], words[3], words[4],
                 words[5], words[6], words[7]);
    // Both messages print the resource pointer, by which they can be paired when other threads log
    // in between.
    const auto& fetch = desc.sharp_fetch;
    LOG_CRITICAL(Render_Vulkan,
                 "Resource sharp fetch: resource={} load_mask={:#x} flat_dword_offsets=[{} {} {} "
                 "{} {} {} {} {}] immediates=[{:08x} {:08x} {:08x} {:08x} {:08x} {:08x} {:08x} "
                 "{:08x}]",
                 fmt::ptr(&desc), fetch.load_mask, fetch.offsets[0], fetch.offsets[1],
                 fetch.offsets[2], fetch.offsets[3], fetch.offsets[4], fetch.offsets[5],
                 fetch.offsets[6], fetch.offsets[7], fetch.immediates[0], fetch.immediates[1],
                 fetch.immediates[2], fetch.immediates[3], fetch.immediates[4],
                 fetch.immediates[5], fetch.immediates[6], fetch.immediates[7]);
}

// Describes a display buffer. Sample, level and layer counts are not set here and keep their
// defaults, which UpdateSize needs to be nonzero.
ImageInfo::ImageInfo(const Libraries::VideoOut::BufferAttributeGroup& group,
                     VAddr cpu_address) {
    using Libraries::VideoOut::PixelFormat;
    using Libraries::VideoOut::TilingMode;
    const auto& attrib = group.attrib;
    const bool linear = attrib.tiling_mode == TilingMode::Linear;
    tile_mode = linear ? TileMode::DisplayLinearAligned : TileMode::Display2DThin;
    props.is_tiled = attrib.tiling_mode == TilingMode::Tile;
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    type = ImageType::Color2D;
    size = {attrib.width, attrib.height, 1};
    // Tiled buffers get a pitch rounded up to 128 texels, so a width of 1366 gives 1408. A linear
    // buffer keeps its width here and is padded in UpdateSize.
    pitch = linear ? attrib.width : static_cast<u32>(AlignUp(attrib.width, 128));
    // Each format accepted below takes four bytes per texel.
    num_bits = 32;
    guest_address = cpu_address;
    switch (attrib.pixel_format) {
    case PixelFormat::A8R8G8B8Srgb:
    case PixelFormat::A8B8G8R8Srgb:
        pixel_format = vk::Format::eR8G8B8A8Srgb;
        break;
    case PixelFormat::A2R10G10B10Srgb:
    case PixelFormat::A2R10G10B10:
    case PixelFormat::A2R10G10B10Bt2020Pq:
        pixel_format = vk::Format::eA2B10G10R10UnormPack32;
        break;
    default:
        Reject(*this, ImageRejection::InvalidGuestLayout, "Unknown format={}",
               static_cast<u32>(attrib.pixel_format));
        return;
    }
    UpdateSize();
}

// Describes a bound colour target as one level. The size comes from the pitch and slice registers,
// so UpdateSize is not called.
ImageInfo::ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent hint) {
    const bool linear_general = buffer.info.linear_general.Value() != 0;
    const TileMode attrib_mode = buffer.attrib.tile_mode_index.Value();
    props.is_tiled = !linear_general && attrib_mode != TileMode::DisplayLinearGeneral &&
                     attrib_mode != TileMode::DisplayLinearAligned;
    tile_mode = linear_general ? TileMode::DisplayLinearGeneral : attrib_mode;
    array_mode = AmdGpu::GetArrayMode(tile_mode);

    const DataFormat raw_format = buffer.info.format.Value();
    // Two formats are kept apart: the remapped one decides the host format and num_bits, the raw
    // one sizes a tile further down.
    const DataFormat data_format = AmdGpu::RemapDataFormat(raw_format);
    const NumberFormat number_format =
        AmdGpu::RemapNumberFormat(buffer.GetFixedNumberFormat(), data_format);
    pixel_format = Vulkan::LiverpoolToVK::SurfaceFormat(data_format, number_format);
    num_samples = guest_samples = buffer.NumSamples();
    num_bits = AmdGpu::NumBitsPerBlock(data_format);
    type = ImageType::Color2D;

    const u32 reg_pitch = ColorPitch(buffer);
    const u32 reg_height = ColorHeight(buffer);
    // The registers hold the padded surface size. A valid hint supplies the extent instead, while
    // the pitch still comes from the registers.
    if (hint.Valid()) {
        size = {hint.width, hint.height, 1};
    } else {
        size = {reg_pitch, reg_height, 1};
    }
    pitch = reg_pitch;
    // Layers are counted from slice 0 up to the last slice in view, so a view starting at a later
    // slice still describes the surface from its base address.
    resources.layers = buffer.view.slice_max.Value() + 1;

    // An address of 0 tells users of the info that this kind of metadata is not in use.
    meta_info.cmask_addr = buffer.info.fast_clear.Value() != 0 ? buffer.CmaskAddress() : 0;
    meta_info.fmask_addr = buffer.info.compression.Value() != 0 ? buffer.FmaskAddress() : 0;
    guest_address = buffer.Address();
    alt_tile = false; // the enhanced model's tables are never in use here

    u64 slice_bytes = 0;
    if (props.is_tiled) {
        // An 8 x 8 tile holds 64 elements, so its bytes are bits * 64 / 8 = bits * 8: 256 for 32
        // bits. Times 32640 tiles and one sample, the slice is 8355840 bytes, the same as 1920 x
        // 1088 x 4.
        const u64 tile_bytes = u64{AmdGpu::NumBitsPerBlock(raw_format)} * 8 / 64 * 64;
        slice_bytes = tile_bytes * (u64{buffer.slice.tile_max.Value()} + 1) * guest_samples;
    } else {
        const u64 bytes_per_element = (num_bits + 7) / 8;
        // Alignments are in elements. At 4 bytes the pitch steps by 16 and the slice must be a
        // multiple of 64 elements: a pitch of 1928 becomes 1936, and 1936 * 1080 already divides
        // by 64, giving 8363520 bytes.
        const u64 pitch_align = std::max<u64>(8, 64 / bytes_per_element);
        const u64 slice_align = std::max<u64>(64, 256 / bytes_per_element);
        const u64 height = size.height;
        u64 padded_pitch = AlignUp(reg_pitch, pitch_align);
        while (height != 0 && (height * guest_samples * padded_pitch) % slice_align != 0) {
            padded_pitch += pitch_align;
        }
        slice_bytes = (height * guest_samples * padded_pitch * num_bits + 7) / 8;
    }
    if (size.width == 0 || size.height == 0) {
        Reject(*this, ImageRejection::InvalidGuestLayout,
               "Color image has an empty extent: address={:#x} extent={}x{}", guest_address,
               size.width, size.height);
        return;
    }
    const u64 total = slice_bytes * resources.layers;
    // Must come before the narrowing to u32 below, which would otherwise cut a large size to a
    // small one that looks valid.
    if (slice_bytes == 0 || slice_bytes > MaxU32 || total > MaxU32) {
        Reject(*this, ImageRejection::GuestLayoutOverflow,
               "Color image exceeds guest layout capacity: address={:#x} slice_bytes={} layers={}",
               guest_address, slice_bytes, resources.layers);
        return;
    }
    guest_size = static_cast<u32>(total);
    // The height matches the one the size was made from: padded register height when tiled, the
    // extent when linear.
    mips_layout[0] = {guest_size, pitch, props.is_tiled ? reg_height : size.height, 0};
}

// Describes a depth target, with its stencil plane kept as a separate address and size.
// `write_buffer` chooses between the write and read base registers for both planes.
ImageInfo::ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, VAddr htile_address,
                     AmdGpu::CbDbExtent hint, bool write_buffer) {
    using ZFormat = AmdGpu::DepthBuffer::ZFormat;
    using StencilFormat = AmdGpu::DepthBuffer::StencilFormat;
    const ZFormat z_format = buffer.z_info.format.Value();
    const StencilFormat stencil_format = buffer.stencil_info.format.Value();
    tile_mode = static_cast<TileMode>(buffer.z_info.tile_mode_index.Value());
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    pixel_format = Vulkan::LiverpoolToVK::DepthFormat(z_format, stencil_format);
    type = ImageType::Color2D;
    props.is_tiled = 1;
    props.is_depth = 1;
    props.has_stencil = stencil_format == StencilFormat::Stencil8;
    num_samples = guest_samples = buffer.NumSamples();
    // Formats other than Z32Float get 16 here; a surface with stencil alone replaces it with 8 at
    // the end.
    num_bits = z_format == ZFormat::Z32Float ? 32 : 16;

    const u32 reg_pitch = (buffer.depth_size.pitch_tile_max.Value() + 1) * 8;
    const u32 reg_height = (buffer.depth_size.height_tile_max.Value() + 1) * 8;
    if (hint.Valid()) {
        size = {hint.width, hint.height, 1};
    } else {
        size = {reg_pitch, reg_height, 1};
    }
    pitch = reg_pitch;
    resources.layers = num_slices;
    meta_info.htile_addr = buffer.z_info.tile_surface_enable.Value() != 0 ? htile_address : 0;

    // Base registers hold the address divided by 256. Widening to u64 before the shift keeps the
    // top 8 bits.
    stencil_addr =
        u64{write_buffer ? buffer.stencil_write_base : buffer.stencil_read_base} << 8;
    // The register counts 64-sample tiles less one, and stencil takes one byte per sample, so this
    // count is already in bytes.
    const u64 stencil_slice =
        (u64{buffer.depth_slice.tile_max.Value()} + 1) * 64 * guest_samples;
    const u64 stencil_bytes = props.has_stencil ? stencil_slice * num_slices : 0;

    // guest_address is not assigned yet at this point, which is why the message works the address
    // out from the register again.
    if (size.width == 0 || size.height == 0 || num_slices == 0) {
        Reject(*this, ImageRejection::InvalidGuestLayout,
               "Depth image has an empty extent: address={:#x} extent={}x{} layers={}",
               u64{write_buffer ? buffer.z_write_base : buffer.z_read_base} << 8, size.width,
               size.height, num_slices);
        return;
    }
    if (stencil_bytes > MaxU32) {
        Reject(*this, ImageRejection::GuestLayoutOverflow,
               "Stencil plane exceeds guest layout capacity: address={:#x} slice_bytes={} "
               "layers={}",
               stencil_addr, stencil_slice, num_slices);
        return;
    }
    stencil_size = static_cast<u32>(stencil_bytes);

    if (z_format != ZFormat::Invalid) {
        guest_address = u64{write_buffer ? buffer.z_write_base : buffer.z_read_base} << 8;
        // The same tile count as for stencil, times the bytes of a depth sample: 32640 tiles of
        // Z32Float with one sample take 32640 * 64 * 4 = 8355840 bytes.
        const u64 slice_bytes = (u64{buffer.depth_slice.tile_max.Value()} + 1) * 64 *
                                (z_format == ZFormat::Z32Float ? 4 : 2) * guest_samples;
        const u64 total = slice_bytes * num_slices;
        if (total > MaxU32) {
            Reject(*this, ImageRejection::GuestLayoutOverflow,
                   "Depth image exceeds guest layout capacity: address={:#x} slice_bytes={} "
                   "layers={}",
                   guest_address, slice_bytes, num_slices);
            return;
        }
        guest_size = static_cast<u32>(total);
        mips_layout[0] = {guest_size, pitch, reg_height, 0};
    } else {
        // Without a depth plane the stencil plane becomes the main surface, so guest_address and
        // stencil_addr are equal and elements are 8 bits.
        guest_address = stencil_addr;
        guest_size = stencil_size;
        mips_layout[0] = {stencil_size, pitch, reg_height, 0};
        num_bits = 8;
    }
}

// Describes a sampled or storage texture. The fields are decoded here; UpdateSize then lays out
// all levels, unless the depth format was already refused.
ImageInfo::ImageInfo(const AmdGpu::Image& image, const Shader::ImageResource& desc) {
    // The optional dump runs before decoding, so the words are in the log even if a later step
    // stops the process.
    const bool diag = EmulatorSettingsImpl::IsDiagResourceSharpsExact();
    const u32 raw_layers = NumLayers(image);
    if (diag) {
        // Sharps with more layers than this have their own small quota, so ordinary ones cannot
        // use it up.
        if (raw_layers <= 2048) {
            if (decode_records.load() < 512) {
                LogResourceSharp(image, desc, decode_records.fetch_add(1) + 1,
                                 "before image decode");
            }
        } else if (oversized_decode_records.load() < 16) {
            LogResourceSharp(image, desc, oversized_decode_records.fetch_add(1) + 1,
                             "oversized image decode");
        }
    }

    tile_mode = image.tiling_index.Value();
    // An empty name means an unknown tile mode. Everything useful is logged now because the array
    // mode lookup after this block ends the process for such a mode.
    if (AmdGpu::NameOf(tile_mode).empty()) {
        if (!diag) {
            LogResourceSharp(image, desc, 0, "unsupported tile mode");
        }
        LOG_CRITICAL(Render_Vulkan,
                     "Image descriptor decoded: address={:#x} type={} size={}x{}x{} pitch={} "
                     "data_format={} num_format={} levels={}..{} arrays={}..{} depth={} r128={} "
                     "post_op={}",
                     image.base_address.Value() << 8, static_cast<u32>(image.type.Value()),
                     image.width.Value() + 1, image.height.Value() + 1, image.depth.Value() + 1,
                     image.pitch.Value() + 1, static_cast<u32>(image.data_format.Value()),
                     static_cast<u32>(image.num_format.Value()), image.base_level.Value(),
                     image.last_level.Value(), image.base_array.Value(), image.last_array.Value(),
                     desc.is_depth, desc.is_r128, static_cast<u32>(desc.post_op));
    }
    array_mode = AmdGpu::GetArrayMode(tile_mode); // stops on a tile mode without a row

    const DataFormat raw_format = image.data_format.Value();
    const DataFormat data_format = image.GetDataFmt();
    const NumberFormat number_format = image.GetNumberFmt();
    pixel_format = Vulkan::LiverpoolToVK::SurfaceFormat(data_format, number_format);
    if (desc.is_depth) {
        // Kept for the message, since pixel_format is overwritten by the promotion and is
        // undefined when that fails.
        const vk::Format sampled_format = pixel_format;
        pixel_format = Vulkan::LiverpoolToVK::PromoteFormatToDepth(sampled_format);
        props.is_depth = 1;
        if (pixel_format == vk::Format::eUndefined) {
            Reject(*this, ImageRejection::InvalidGuestLayout, "Unexpected depth format {}",
                   vk::to_string(sampled_format));
            return;
        }
    }

    const ImageType raw_type = image.type.Value();
    // The raw type is still needed below: it decides the level count, which the folded type could
    // no longer tell for multisampled images.
    type = GetBaseType(raw_type);
    props.is_volume = type == ImageType::Color3D;
    props.is_tiled = tile_mode != TileMode::DisplayLinearGeneral &&
                     tile_mode != TileMode::DisplayLinearAligned;
    props.is_pow2 = image.pow2pad.Value();
    props.is_block = IsBlockFormat(raw_format);

    // Extent fields store the value less one. The depth field counts as an extent for volumes
    // alone; other types get a depth of 1.
    size = {image.width.Value() + 1, image.height.Value() + 1,
            raw_type == ImageType::Color3D ? image.depth.Value() + 1 : 1};
    pitch = image.pitch.Value() + 1;
    // For multisampled types last_level is not taken as a mip count, and the image has a single
    // level.
    resources.levels = IsMsaaType(raw_type) ? 1 : image.last_level.Value() + 1;
    resources.layers = raw_layers;
    num_samples = guest_samples = image.NumSamples();
    // For block formats this is the size of a whole 4 x 4 block, which is why UpdateSize converts
    // its extents to blocks first.
    num_bits = AmdGpu::NumBitsPerBlock(data_format);
    bank_swizzle = image.GetBankSwizzle();
    guest_address = image.base_address.Value() << 8;
    alt_tile = false;

    // The descriptor is passed along just so that a refused layout can be dumped.
    UpdateSize(&image, &desc);
}

// Lays the levels out one after another from offset 0, each holding all its layers, and sums them
// in guest_size. Both pointers may be null, as from the display constructor, and then no sharp is
// logged. After a refusal part way, guest_size and mips_layout still hold the levels before the
// failing one.
void ImageInfo::UpdateSize(const AmdGpu::Image* image, const Shader::ImageResource* desc) {
    guest_size = 0;
    // MaxLevels stands for "no level fell back to 1D tiling", as it is one past the last possible
    // index.
    first_micro_level = MaxLevels;
    const auto reject = [&](ImageRejection kind, s32 mip, u64 slice_bytes, u64 mip_depth) {
        if (image != nullptr && desc != nullptr) {
            const u32 record = invalid_layout_sharps.fetch_add(1) + 1;
            if (record <= 16) {
                LogResourceSharp(*image, *desc, record, "invalid image layout");
            }
        }
        Reject(*this, kind,
               "Invalid guest image layout: address={:#x} format={} size={}x{}x{} pitch={} "
               "levels={} layers={} mip={} slice_bytes={} mip_depth={} bytes_before={} (guest "
               "layout requires nonzero u32 sizes)",
               guest_address, vk::to_string(pixel_format), size.width, size.height, size.depth,
               pitch, resources.levels, resources.layers, mip, slice_bytes, mip_depth,
               guest_size);
    };

    // Later steps rely on these being nonzero: a zero num_bits, for one, would make the linear
    // branch divide by zero bytes per element.
    if (resources.levels == 0 || resources.levels > MaxLevels || resources.layers == 0 ||
        num_bits == 0 || guest_samples == 0 || pitch == 0 || size.width == 0 ||
        size.height == 0 || size.depth == 0) {
        reject(ImageRejection::InvalidGuestLayout, -1, 0, 0);
        return;
    }
    if (array_mode == ArrayMode::ArrayLinearGeneral) {
        UNREACHABLE_MSG("Unhandled array mode: ArrayLinearGeneral");
    }
    const bool macro_tiled =
        array_mode != ArrayMode::ArrayLinearAligned && AmdGpu::IsMacroTiled(array_mode);
    // Refusing here keeps such a sharp from reaching GetMacroTileExtents, whose assertion would
    // stop the process.
    if (macro_tiled && (guest_samples > 8 || !std::has_single_bit(guest_samples))) {
        // The console has no macro tiling for other sample counts.
        reject(ImageRejection::InvalidGuestLayout, -1, 0, 0);
        return;
    }

    for (u32 mip = 0; mip < resources.levels; ++mip) {
        // Starts from the pitch rather than the width, since the layout covers stored elements
        // including padding. The shift can reach 0 for small levels, and both branches below raise
        // that to at least 1.
        u32 width = pitch >> mip;
        u32 height = size.height >> mip;
        u32 depth = size.depth >> mip;
        // Rounds up to whole 4 x 4 blocks: 10 texels become 3 blocks. With is_pow2 that is then
        // widened to 4.
        if (props.is_block) {
            width = (width + 3) / 4;
            height = (height + 3) / 4;
        }
        if (props.is_pow2) {
            width = NextPow2(width);
            height = NextPow2(height);
            depth = NextPow2(depth);
        } else {
            width = std::max(width, 1u);
            height = std::max(height, 1u);
            depth = std::max(depth, 1u);
        }

        u64 mip_pitch = 0;
        u64 mip_height = 0;
        u64 slice_bytes = 0;
        // At 4 bytes per element, a level 100 wide and 3 high first gets a pitch of 112. 112 * 3 =
        // 336 is not a multiple of 64, so the pitch grows to 128, and 384 elements make 1536
        // bytes.
        if (array_mode == ArrayMode::ArrayLinearAligned) {
            const u64 bytes_per_element = (num_bits + 7) / 8;
            const u64 pitch_align = std::max<u64>(8, 64 / bytes_per_element);
            const u64 slice_align = std::max<u64>(64, 256 / bytes_per_element);
            mip_pitch = AlignUp(width, pitch_align);
            while ((u64{height} * guest_samples * mip_pitch) % slice_align != 0) {
                mip_pitch += pitch_align;
            }
            mip_height = height;
            slice_bytes = (u64{height} * guest_samples * mip_pitch * num_bits + 7) / 8;
        } else {
            const u32 thickness = AmdGpu::GetMicroTileThickness(array_mode);
            // Thick tiles hold several slices, so a partly filled tile still takes the room of a
            // full one. mip_bytes below multiplies by this rounded depth.
            depth = static_cast<u32>(AlignUp(depth, thickness));
            MacroTiledSize tiled{};
            if (macro_tiled) {
                ASSERT_MSG(!props.is_block, "Macro-tiled block-compressed images are not handled");
                tiled = ImageSizeMacroTiled(width, height, thickness, num_bits, guest_samples,
                                            tile_mode, mip, alt_tile);
            } else {
                tiled = Size1DTiled(width, height, thickness, num_bits, guest_samples);
            }
            // Recorded once, at the first level that fell back; the comparison with MaxLevels
            // stops later levels from replacing it.
            if (macro_tiled && tiled.micro_tiled && first_micro_level == MaxLevels) {
                first_micro_level = mip;
            }
            mip_pitch = tiled.pitch;
            mip_height = tiled.height;
            slice_bytes = tiled.size;
        }
        // Turns blocks back into texels, with a floor of 32. The byte size was fixed before this
        // and is not affected; MipOf and SliceOf divide the pitch by 4 again to compare in blocks.
        if (props.is_block) {
            mip_pitch = std::max<u64>(mip_pitch * 4, 32);
            mip_height = std::max<u64>(mip_height * 4, 32);
        }

        const u64 mip_bytes = slice_bytes * depth;
        // Tests the room left, not the new sum, so nothing wraps: guest_size is within u32, and
        // the product of two u32-sized values fits u64.
        if (slice_bytes == 0 || slice_bytes > MaxU32 || depth == 0 || mip_bytes > MaxU32 ||
            u64{resources.layers} * mip_bytes > MaxU32 - guest_size || mip_pitch > MaxU32 ||
            mip_height > MaxU32) {
            reject(ImageRejection::GuestLayoutOverflow, static_cast<s32>(mip), slice_bytes,
                   depth);
            return;
        }
        // The level size covers every layer, so one layer takes size / layers bytes. MipOf and
        // SliceOf depend on this.
        const auto level_size = static_cast<u32>(resources.layers * mip_bytes);
        // The offset is the sum of the levels before. For 256 x 256 at 32 bits, 1D tiled with one
        // layer, level 0 is 262144 bytes at 0 and level 1 is 65536 bytes at 262144.
        mips_layout[mip] = {level_size, static_cast<u32>(mip_pitch),
                            static_cast<u32>(mip_height), guest_size};
        guest_size += level_size;
    }
}

// Element size and sample count must match as well as the format, because both change how the same
// bytes are divided into texels.
bool ImageInfo::IsCompatible(const ImageInfo& other) const {
    return FormatsCompatible(pixel_format, other.pixel_format) &&
           num_samples == other.num_samples && num_bits == other.num_bits;
}

// Finds the level of `info` that this single-level surface occupies, or -1. A level is picked by
// address and pitch; its extent and type then decide. `info` must have a nonzero layer count,
// which holds for infos that were not refused.
s32 ImageInfo::MipOf(const ImageInfo& info) const {
    if (!IsCompatible(info) || array_mode != info.array_mode || resources.levels != 1) {
        return -1;
    }
    // Block surfaces are measured in blocks, so that one block can match one texel of an
    // uncompressed format of the same bit size. Level 1 of a 256-wide block image is 256 >> 3 = 32
    // blocks and matches a plain width of 32.
    const u32 own_shift = props.is_block ? 2 : 0;
    const u32 cached_shift = info.props.is_block ? 2 : 0;
    const u32 own_pitch = props.is_block ? pitch / 4 : pitch;
    const u32 own_width = std::max(size.width >> own_shift, 1u);
    const u32 own_height = std::max(size.height >> own_shift, 1u);
    const u32 levels = std::min(info.resources.levels, MaxLevels);
    for (u32 mip = 0; mip < levels; ++mip) {
        const MipInfo& level = info.mips_layout[mip];
        const VAddr begin = info.guest_address + level.offset;
        if (guest_address < begin || guest_address >= begin + level.size) {
            continue;
        }
        const u32 layer_bytes = level.size / info.resources.layers;
        // The address must be the start of some layer in the level, not necessarily the first one.
        if (layer_bytes == 0 || (guest_address - begin) % layer_bytes != 0) {
            continue;
        }
        const u32 level_pitch = info.props.is_block ? level.pitch / 4 : level.pitch;
        if (level_pitch != own_pitch) {
            continue;
        }
        const u32 level_width = std::max(info.size.width >> (mip + cached_shift), 1u);
        const u32 level_height = std::max(info.size.height >> (mip + cached_shift), 1u);
        // With address and pitch already matched, a different extent ends the search instead of
        // trying further levels.
        if (level_width != own_width || level_height != own_height) {
            return -1;
        }
        // A layered 2D surface may cover a whole level of a volume, its layers standing for the
        // depth slices: level 1 of a volume 16 deep needs exactly 8 layers.
        if (info.type == ImageType::Color3D && type == ImageType::Color2D) {
            return std::max(info.size.depth >> mip, 1u) == resources.layers ? static_cast<s32>(mip)
                                                                            : -1;
        }
        return info.type == type ? static_cast<s32>(mip) : -1;
    }
    return -1;
}

// Gives the position of this surface inside level `mip` of `info`, or -1. A -1 from MipOf can be
// passed straight in and comes back as -1. Unlike MipOf, the base types must be equal, so a 2D
// surface is not matched to a volume.
s32 ImageInfo::SliceOf(const ImageInfo& info, s32 mip) const {
    if (!IsCompatible(info) || type != info.type || mip < 0 ||
        static_cast<u32>(mip) >= std::min(info.resources.levels, MaxLevels)) {
        return -1;
    }
    const u32 own_shift = props.is_block ? 2 : 0;
    const u32 cached_shift = info.props.is_block ? 2 : 0;
    const u32 level = static_cast<u32>(mip);
    if (std::max(info.size.width >> (level + cached_shift), 1u) !=
            std::max(size.width >> own_shift, 1u) ||
        std::max(info.size.height >> (level + cached_shift), 1u) !=
            std::max(size.height >> own_shift, 1u)) {
        return -1;
    }
    const MipInfo& layout = info.mips_layout[level];
    const u32 level_pitch = std::max(info.props.is_block ? layout.pitch / 4 : layout.pitch, 1u);
    const u32 own_pitch = std::max(props.is_block ? pitch / 4 : pitch, 1u);
    if (level_pitch != own_pitch) {
        return -1;
    }
    const u32 layer_bytes = layout.size / info.resources.layers;
    // The surface must span a whole number of the level's layers. The test for zero also protects
    // the division by guest_size at the end.
    if (layer_bytes == 0 || guest_size == 0 || guest_size % layer_bytes != 0) {
        return -1;
    }
    const VAddr level_begin = info.guest_address + layout.offset;
    // Checked before the subtraction, because the addresses are unsigned and the distance would
    // wrap.
    if (guest_address < level_begin) {
        return -1;
    }
    const u64 distance = guest_address - level_begin;
    // Counts in steps of this surface's own size: with single layers of 65536 bytes, a distance of
    // 196608 is slice 3. A distance that is not a whole step gives -1.
    return distance % guest_size == 0 ? static_cast<s32>(distance / guest_size) : -1;
}

} // namespace VideoCore
