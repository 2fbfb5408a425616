// Validating reads of the records the pipeline cache stores in the user's folder. A file there
// can hold anything: every field that later code trusts (list counts, enumerations, flags that
// must be 0 or 1, register numbers, flat-buffer positions) is checked on the raw bytes before
// they become a record.
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "common/log.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"

namespace Shader {

namespace {

// The name of a checked field, put into words only when the field is wrong: a record is read
// per stored stage, and a sound one should cost no text.
class Name {
public:
    static constexpr u64 None = ~u64{0};

    Name(const char* whole) : kind_{whole} {}
    // "<kind> <index> <field> <number>", each part only when given.
    Name(std::string_view kind, u64 index, std::string_view field = {}, u64 number = None)
        : kind_{kind}, index_{index}, field_{field}, number_{number} {}

    // The same item with another field.
    [[nodiscard]] Name With(std::string_view field, u64 number = None) const {
        return Name{kind_, index_, field, number};
    }

    [[nodiscard]] std::string Text() const {
        std::string text{kind_};
        if (index_ != None) {
            text += fmt::format(" {}", index_);
        }
        if (!field_.empty()) {
            text += ' ';
            text += field_;
        }
        if (number_ != None) {
            text += fmt::format(" {}", number_);
        }
        return text;
    }

private:
    std::string_view kind_;
    u64 index_ = None;
    std::string_view field_;
    u64 number_ = None;
};

class StoredBytes {
public:
    StoredBytes(std::span<const u8> bytes, u32 flat_size) : bytes_{bytes}, flat_size_{flat_size} {}

    template <typename T>
    [[nodiscard]] T At(std::size_t offset) const {
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return value;
    }

    // Empty when the field is sound, else what is wrong with it.
    [[nodiscard]] std::string Flag(std::size_t offset, const Name& name) const {
        const u8 value = bytes_[offset];
        return value <= 1 ? std::string{}
                          : fmt::format("{} is {} (not a flag)", name.Text(), value);
    }

    template <typename T>
    [[nodiscard]] std::string Fetch(std::size_t offset, const Name& name) const {
        using Fetch = SharpFetch<T>;
        constexpr u32 count = Fetch::NumDwords;
        const u8 mask = bytes_[offset + offsetof(Fetch, load_mask)];
        if (count < 8 && (mask >> count) != 0) {
            return fmt::format("{} load mask {:#x} names dwords past {}", name.Text(), mask,
                               count);
        }
        for (u32 i = 0; i < count; ++i) {
            const u16 location = At<u16>(offset + offsetof(Fetch, offsets) + i * 2);
            if (((mask >> i) & 1) != 0 && location != UnknownSharpLocation &&
                location >= flat_size_) {
                return fmt::format("{} dword {} reads flat dword {} of {}", name.Text(), i,
                                   location, flat_size_);
            }
        }
        return {};
    }

private:
    std::span<const u8> bytes_;
    u32 flat_size_;
};

#define CHECK_FIELD(expr)                                                                          \
    do {                                                                                           \
        if (std::string why = (expr); !why.empty()) {                                             \
            return why;                                                                            \
        }                                                                                          \
    } while (0)

std::string Range(u64 value, u64 max, const Name& name) {
    return value <= max ? std::string{}
                        : fmt::format("{} is {} (at most {})", name.Text(), value, max);
}

std::string CheckImage(const StoredBytes& in, std::size_t base, const Name& name) {
    using R = ImageResource;
    CHECK_FIELD(in.Fetch<AmdGpu::Image>(base + offsetof(R, sharp_fetch), name));
    const std::size_t guard = base + offsetof(R, uniform_guard);
    CHECK_FIELD(in.Fetch<u32>(guard + offsetof(UniformResourceGuard, count), name.With("guard")));
    CHECK_FIELD(in.Flag(guard + offsetof(UniformResourceGuard, enabled), "image guard flag"));
    for (std::size_t flag = offsetof(R, is_depth); flag <= offsetof(R, needs_native); ++flag) {
        CHECK_FIELD(in.Flag(base + flag, name.With("flag byte", flag)));
    }
    CHECK_FIELD(Range(in.At<u8>(base + offsetof(R, constant_mip_index)), 15,
                      name.With("constant mip index")));
    // A descriptor has at most 16 mip levels, one binding each.
    CHECK_FIELD(Range(in.At<u32>(base + offsetof(R, declared_binding_count)), 16,
                      name.With("binding count")));
    CHECK_FIELD(Range(in.At<u16>(base + offsetof(R, mip_fallback_mode)),
                      MaxMipStorageFallbackMode, name.With("mip fallback mode")));
    CHECK_FIELD(Range(in.At<u8>(base + offsetof(R, post_op)), MaxSharpFetchPostOp,
                      name.With("post-op")));
    return {};
}

template <typename List>
std::string CheckCount(const StoredBytes& in, std::size_t base, std::string_view kind) {
    return Range(in.At<u64>(base + offsetof(List, count)), List::capacity,
                 Name{kind, Name::None, "count"});
}

std::string CheckInfo(const StoredBytes& in, u32 flat_size) {
    using P = InfoPersistent;
    if (flat_size < NumShaderUserData || flat_size > UnknownSharpLocation) {
        return fmt::format("flat buffer size {} dwords", flat_size);
    }
    CHECK_FIELD(CheckCount<BufferResourceList>(in, offsetof(P, buffers), "buffer"));
    CHECK_FIELD(CheckCount<ImageResourceList>(in, offsetof(P, images), "image"));
    CHECK_FIELD(CheckCount<SamplerResourceList>(in, offsetof(P, samplers), "sampler"));
    CHECK_FIELD(CheckCount<FMaskResourceList>(in, offsetof(P, fmasks), "fmask"));

    const u64 num_buffers = in.At<u64>(offsetof(P, buffers.count));
    for (u64 i = 0; i < num_buffers; ++i) {
        using R = BufferResource;
        const std::size_t base = offsetof(P, buffers) + i * sizeof(R);
        const Name name{"buffer", i};
        CHECK_FIELD(in.Fetch<AmdGpu::Buffer>(base + offsetof(R, sharp_fetch), name));
        CHECK_FIELD(Range(in.At<u32>(base + offsetof(R, used_types)),
                          (1ULL << IR::NUM_TYPE_BITS) - 1, name.With("types")));
        CHECK_FIELD(Range(in.At<u8>(base + offsetof(R, buffer_type)), MaxBufferType,
                          name.With("type")));
        CHECK_FIELD(in.Flag(base + offsetof(R, is_written), name.With("written flag")));
        CHECK_FIELD(in.Flag(base + offsetof(R, is_formatted), name.With("formatted flag")));
        CHECK_FIELD(Range(in.At<u8>(base + offsetof(R, post_op)), MaxSharpFetchPostOp,
                          name.With("post-op")));
    }
    const u64 num_images = in.At<u64>(offsetof(P, images.count));
    for (u64 i = 0; i < num_images; ++i) {
        CHECK_FIELD(
            CheckImage(in, offsetof(P, images) + i * sizeof(ImageResource), Name{"image", i}));
    }
    const u64 num_samplers = in.At<u64>(offsetof(P, samplers.count));
    for (u64 i = 0; i < num_samplers; ++i) {
        using R = SamplerResource;
        const std::size_t base = offsetof(P, samplers) + i * sizeof(R);
        const Name name{"sampler", i};
        CHECK_FIELD(in.Fetch<AmdGpu::Sampler>(base + offsetof(R, sharp_fetch), name));
        const u8 post_op = in.At<u8>(base + offsetof(R, post_op));
        CHECK_FIELD(Range(post_op, MaxSharpFetchPostOp, name.With("post-op")));
        const u16 dw3 = in.At<u16>(base + offsetof(R, post_op_tsharp_dw3_off));
        if (post_op == static_cast<u8>(SharpFetchPostOp::DisableAnisoIfSingleLod) &&
            dw3 != UnknownSharpLocation && dw3 >= flat_size) {
            return fmt::format("{} reads its image's flat dword {} of {}", name.Text(), dw3,
                               flat_size);
        }
        CHECK_FIELD(in.Flag(base + offsetof(R, is_depth), name.With("depth flag")));
    }
    const u64 num_fmasks = in.At<u64>(offsetof(P, fmasks.count));
    for (u64 i = 0; i < num_fmasks; ++i) {
        CHECK_FIELD(
            CheckImage(in, offsetof(P, fmasks) + i * sizeof(FMaskResource), Name{"fmask", i}));
    }

    const u32 ud_mask = in.At<u32>(offsetof(P, ud_mask));
    if ((ud_mask >> NumShaderUserData) != 0) {
        return fmt::format("user-data mask {:#x} names registers past 15", ud_mask);
    }
    CHECK_FIELD(Range(in.At<u32>(offsetof(P, fetch_shader_sgpr_base)),
                      static_cast<u32>(IR::ScalarReg::Max) - 1, "fetch shader register"));
    const s32 tess_offset = in.At<s32>(offsetof(P, tess_consts_dword_offset));
    if (tess_offset < -1) {
        return fmt::format("tessellation constants dword {}", tess_offset);
    }
    CHECK_FIELD(Range(in.At<u32>(offsetof(P, tess_consts_ptr_base)),
                      static_cast<u32>(IR::ScalarReg::Max), "tessellation pointer register"));
    CHECK_FIELD(Range(in.At<u32>(offsetof(P, hw_stage)), NumHwStages - 1, "hardware stage"));
    CHECK_FIELD(Range(in.At<u32>(offsetof(P, sw_stage)), NumLogicalStages - 1, "software stage"));
    CHECK_FIELD(in.Flag(offsetof(P, has_fetch_shader), "fetch shader flag"));
    CHECK_FIELD(in.Flag(offsetof(P, has_bitwise_xor), "bitwise xor flag"));
    CHECK_FIELD(in.Flag(offsetof(P, uses_dma), "direct memory flag"));
    return {};
}

#undef CHECK_FIELD

} // namespace

bool InfoPersistent::CheckStored(std::span<const u8> bytes, u32 flat_size_dw) {
    std::string why;
    if (bytes.size() != sizeof(InfoPersistent)) {
        why = fmt::format("{} bytes (expected {})", bytes.size(), sizeof(InfoPersistent));
    } else {
        why = CheckInfo(StoredBytes{bytes, flat_size_dw}, flat_size_dw);
    }
    if (!why.empty()) {
        LOG_ERROR(Render_Recompiler, "Stored shader record refused: {}", why);
        return false;
    }
    return true;
}

void InfoPersistent::CopyStored(std::span<const u8> bytes, InfoPersistent& to) noexcept {
    std::memcpy(static_cast<void*>(&to), bytes.data(), sizeof(InfoPersistent));
}

std::optional<InfoPersistent> InfoPersistent::FromStored(std::span<const u8> bytes,
                                                         u32 flat_size_dw) {
    if (!CheckStored(bytes, flat_size_dw)) {
        return std::nullopt;
    }
    std::optional<InfoPersistent> info{std::in_place};
    CopyStored(bytes, *info);
    return info;
}

std::optional<Profile> Profile::FromStored(std::span<const u8> bytes) {
    std::string why;
    if (bytes.size() != sizeof(Profile)) {
        why = fmt::format("{} bytes (expected {})", bytes.size(), sizeof(Profile));
    } else {
        for (std::size_t i = offsetof(Profile, support_int8); i < sizeof(Profile); ++i) {
            if (bytes[i] > 1) {
                why = fmt::format("flag byte {} is {}", i, bytes[i]);
                break;
            }
        }
    }
    if (!why.empty()) {
        LOG_ERROR(Render_Recompiler, "Stored host profile refused: {}", why);
        return std::nullopt;
    }
    Profile profile;
    std::memcpy(static_cast<void*>(&profile), bytes.data(), sizeof(profile));
    return profile;
}

} // namespace Shader
