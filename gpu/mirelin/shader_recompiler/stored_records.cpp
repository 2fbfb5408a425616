// Validating reads of the records the pipeline cache stores in the user's folder. A file there
// can hold anything: every field that later code trusts (list counts, enumerations, flags that
// must be 0 or 1, register numbers, flat-buffer positions) is checked on the raw bytes before
// they become a record.
#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>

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
    // All ones marks an absent part, because 0 is a real index and has to be printed: the first
    // buffer reads as "buffer 0".
    static constexpr u64 None = ~u64{0};

    // Left implicit so that a plain literal can stand where a const Name& is expected, as in the
    // calls that check the record's own flags.
    Name(const char* whole) : kind_{whole} {}
    // "<kind> <index> <field> <number>", each part only when given.
    Name(std::string_view kind, u64 index, std::string_view field = {}, u64 number = None)
        : kind_{kind}, index_{index}, field_{field}, number_{number} {}

    // The same item with another field.
    [[nodiscard]] Name With(std::string_view field, u64 number = None) const {
        // Kind and index are kept, while an earlier field and number are dropped. Name{"image",
        // 3}.With("flag byte", 90) gives the text "image 3 flag byte 90".
        return Name{kind_, index_, field, number};
    }

    // The one place that allocates. Callers reach it only after a check has failed, so passing a
    // Name down through the checks costs a few copied views.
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
    // These are views, not copies: the characters must outlive the Name. The callers here pass
    // string literals, which do.
    std::string_view kind_;
    u64 index_ = None;
    std::string_view field_;
    u64 number_ = None;
};

// The value stored at a byte offset of a record.
template <typename T>
T StoredValue(std::span<const u8> bytes, std::size_t at) {
    // Copied rather than read through a cast pointer, since the bytes of a file need not be
    // aligned for T. There is no bounds check: at + sizeof(T) must lie within the span, which is
    // why the record's length is compared before a field is read.
    T value;
    std::memcpy(static_cast<void*>(&value), bytes.data() + at, sizeof(T));
    return value;
}

// Reads fields of a record that is still raw bytes and tests them as plain numbers. It relies on
// the caller having compared the length with the layout's size. The checking methods return an
// empty string for a sound field, which is what CHECK_FIELD tests for.
class StoredBytes {
public:
    StoredBytes(std::span<const u8> bytes, u32 flat_size) : bytes_{bytes}, flat_size_{flat_size} {}

    // Reads one field by its offset from the start of the record, not from the start of a slot;
    // callers add the slot's base themselves.
    template <typename T>
    [[nodiscard]] T At(std::size_t offset) const {
        return StoredValue<T>(bytes_, offset);
    }

    // Empty when the field is sound, else what is wrong with it.
    [[nodiscard]] std::string Flag(std::size_t offset, const Name& name) const {
        // Read as u8, not bool: a bool whose byte is neither 0 nor 1 is undefined behaviour, so
        // the test has to come before such an object exists.
        const u8 value = bytes_[offset];
        return value <= 1 ? std::string{}
                          : fmt::format("{} is {} (not a flag)", name.Text(), value);
    }

    // Checks one descriptor fetch: first that the load mask names existing dwords, then that each
    // dword it loads lies in the flat buffer. Locations of dwords with a clear mask bit are
    // ignored, and the immediates may hold any value.
    template <typename T>
    [[nodiscard]] std::string Fetch(std::size_t offset, const Name& name) const {
        using Fetch = SharpFetch<T>;
        constexpr u32 count = Fetch::NumDwords;
        const u8 mask = bytes_[offset + offsetof(Fetch, load_mask)];
        // The mask has eight bits, so an eight-dword descriptor has none to spare. For a
        // four-dword buffer, 0x13 >> 4 leaves 1 and is refused, while 0x03 >> 4 leaves 0.
        if (count < 8 && (mask >> count) != 0) {
            return fmt::format("{} load mask {:#x} names dwords past {}", name.Text(), mask,
                               count);
        }
        for (u32 i = 0; i < count; ++i) {
            // The step is 2 because the locations are stored as an array of u16.
            const u16 location = At<u16>(offset + offsetof(Fetch, offsets) + i * 2);
            // The unknown marker is accepted although it is above the flat size. Otherwise the
            // bound is exclusive: with 26 flat dwords, location 25 passes and 26 does not.
            if (((mask >> i) & 1) != 0 && location != UnknownSharpLocation &&
                location >= flat_size_) {
                return fmt::format("{} dword {} reads flat dword {} of {}", name.Text(), i,
                                   location, flat_size_);
            }
        }
        return {};
    }

private:
    // Not owned; the caller keeps the record's bytes alive while the checks run.
    std::span<const u8> bytes_;
    // Counted in dwords, like the locations it is compared with.
    u32 flat_size_;
};

// Leaves the enclosing function with the first failure, so it works only in functions that return
// std::string. The do/while makes it one statement, and the expression is evaluated once.
#define CHECK_FIELD(expr)                                                                          \
    do {                                                                                           \
        if (std::string why = (expr); !why.empty()) {                                             \
            return why;                                                                            \
        }                                                                                          \
    } while (0)

// The limit is inclusive, so callers with a number of values pass that number less one. The value
// widens to u64, where a negative number would become huge; a field that allows -1 therefore needs
// a test of its own.
std::string Range(u64 value, u64 max, const Name& name) {
    return value <= max ? std::string{}
                        : fmt::format("{} is {} (at most {})", name.Text(), value, max);
}

// Serves image slots and fmask slots alike: an fmask's source image is read from the first byte of
// its slot, so the same offsets apply to both.
std::string CheckImage(const StoredBytes& in, std::size_t base, const Name& name) {
    using R = ImageResource;
    CHECK_FIELD(in.Fetch<AmdGpu::Image>(base + offsetof(R, sharp_fetch), name));
    const std::size_t guard = base + offsetof(R, uniform_guard);
    // Checked whether or not the guard is enabled, so a record with a disabled guard still needs a
    // sound count fetch.
    CHECK_FIELD(in.Fetch<u32>(guard + offsetof(UniformResourceGuard, count), name.With("guard")));
    CHECK_FIELD(in.Flag(guard + offsetof(UniformResourceGuard, enabled), "image guard flag"));
    // Walks the bytes from is_depth through needs_native and treats each as a flag. This depends
    // on the members between them being one-byte flags: a wider field put there would be refused
    // for ordinary values. The message gives the byte's offset within the slot.
    for (std::size_t flag = offsetof(R, is_depth); flag <= offsetof(R, needs_native); ++flag) {
        CHECK_FIELD(in.Flag(base + flag, name.With("flag byte", flag)));
    }
    // Indexes 0 to 15 cover sixteen levels; the binding count below is a count, so 16 itself is
    // allowed there.
    CHECK_FIELD(Range(in.At<u8>(base + offsetof(R, constant_mip_index)), 15,
                      name.With("constant mip index")));
    // A descriptor has at most 16 mip levels, one binding each.
    CHECK_FIELD(Range(in.At<u32>(base + offsetof(R, declared_binding_count)), 16,
                      name.With("binding count")));
    // Enumerations are compared as raw integers of their stored width, before a value outside the
    // enumeration can reach a switch or a table.
    CHECK_FIELD(Range(in.At<u16>(base + offsetof(R, mip_fallback_mode)),
                      MaxMipStorageFallbackMode, name.With("mip fallback mode")));
    CHECK_FIELD(Range(in.At<u8>(base + offsetof(R, post_op)), MaxSharpFetchPostOp,
                      name.With("post-op")));
    return {};
}

template <typename List>
std::string CheckCount(const StoredBytes& in, std::size_t count_at, std::string_view kind) {
    // All 64 bits of the count are compared, so a bit set in the high dword is refused even when
    // the low dword looks right. With no index, the text becomes "buffer count is 41 (at most
    // 40)".
    return Range(in.At<u64>(count_at), List::capacity, Name{kind, Name::None, "count"});
}

// Goes through the whole record and returns the first fault, or an empty string. The order
// matters: flat size, then list counts, then the slots those counts cover. Slots past a count are
// not examined.
std::string CheckInfo(const StoredBytes& in, u32 flat_size) {
    using P = StoredInfoLayout;
    // The flat buffer starts with the user data, so it can't be smaller. The upper limit keeps its
    // last valid position, size - 1, below the value that marks an unknown location.
    if (flat_size < NumShaderUserData || flat_size > UnknownSharpLocation) {
        return fmt::format("flat buffer size {} dwords", flat_size);
    }
    // These four must pass before the loops below: the counts bound the slot offsets, and the
    // reads there have no bounds check.
    CHECK_FIELD(CheckCount<BufferResourceList>(in, P::buffers_count, "buffer"));
    CHECK_FIELD(CheckCount<ImageResourceList>(in, P::images_count, "image"));
    CHECK_FIELD(CheckCount<SamplerResourceList>(in, P::samplers_count, "sampler"));
    CHECK_FIELD(CheckCount<FMaskResourceList>(in, P::fmasks_count, "fmask"));

    const u64 num_buffers = in.At<u64>(P::buffers_count);
    for (u64 i = 0; i < num_buffers; ++i) {
        using R = BufferResource;
        // Slots are sizeof(R) apart, so the stored offset of a member is its offset in memory plus
        // the slot's base.
        const std::size_t base = P::buffers + i * sizeof(R);
        const Name name{"buffer", i};
        CHECK_FIELD(in.Fetch<AmdGpu::Buffer>(base + offsetof(R, sharp_fetch), name));
        // A set of types, one bit for each. With n type bits the largest valid set is 2^n - 1; the
        // 1ULL keeps that shift in 64 bits.
        CHECK_FIELD(Range(in.At<u32>(base + offsetof(R, used_types)),
                          (1ULL << IR::NUM_TYPE_BITS) - 1, name.With("types")));
        CHECK_FIELD(Range(in.At<u8>(base + offsetof(R, buffer_type)), MaxBufferType,
                          name.With("type")));
        CHECK_FIELD(in.Flag(base + offsetof(R, is_written), name.With("written flag")));
        CHECK_FIELD(in.Flag(base + offsetof(R, is_formatted), name.With("formatted flag")));
        CHECK_FIELD(Range(in.At<u8>(base + offsetof(R, post_op)), MaxSharpFetchPostOp,
                          name.With("post-op")));
    }
    const u64 num_images = in.At<u64>(P::images_count);
    for (u64 i = 0; i < num_images; ++i) {
        CHECK_FIELD(
            CheckImage(in, P::images + i * sizeof(ImageResource), Name{"image", i}));
    }
    const u64 num_samplers = in.At<u64>(P::samplers_count);
    for (u64 i = 0; i < num_samplers; ++i) {
        using R = SamplerResource;
        const std::size_t base = P::samplers + i * sizeof(R);
        const Name name{"sampler", i};
        CHECK_FIELD(in.Fetch<AmdGpu::Sampler>(base + offsetof(R, sharp_fetch), name));
        // Kept as a number because it also decides whether the image dword below is looked at.
        const u8 post_op = in.At<u8>(base + offsetof(R, post_op));
        CHECK_FIELD(Range(post_op, MaxSharpFetchPostOp, name.With("post-op")));
        const u16 dw3 = in.At<u16>(base + offsetof(R, post_op_tsharp_dw3_off));
        // The position of the image's dword matters just for the post-op that reads it; with
        // another post-op the field may hold anything. The unknown marker is accepted here as
        // well.
        if (post_op == static_cast<u8>(SharpFetchPostOp::DisableAnisoIfSingleLod) &&
            dw3 != UnknownSharpLocation && dw3 >= flat_size) {
            return fmt::format("{} reads its image's flat dword {} of {}", name.Text(), dw3,
                               flat_size);
        }
        CHECK_FIELD(in.Flag(base + offsetof(R, is_depth), name.With("depth flag")));
    }
    const u64 num_fmasks = in.At<u64>(P::fmasks_count);
    for (u64 i = 0; i < num_fmasks; ++i) {
        CHECK_FIELD(
            CheckImage(in, P::fmasks + i * sizeof(FMaskResource), Name{"fmask", i}));
    }

    // Bits 0 to 15 stand for the sixteen user-data registers. 0x1FFFF >> 16 leaves 1 and is
    // refused; 0xFFFF passes.
    const u32 ud_mask = in.At<u32>(P::ud_mask);
    if ((ud_mask >> NumShaderUserData) != 0) {
        return fmt::format("user-data mask {:#x} names registers past 15", ud_mask);
    }
    // Max itself is refused here but accepted for the tessellation pointer below, where it is the
    // value of a record that has no pointer register.
    CHECK_FIELD(Range(in.At<u32>(P::fetch_shader_sgpr_base),
                      static_cast<u32>(IR::ScalarReg::Max) - 1, "fetch shader register"));
    // Read as signed, since -1 is what a record without tessellation constants holds. No upper
    // limit is set here.
    const s32 tess_offset = in.At<s32>(P::tess_consts_dword_offset);
    if (tess_offset < -1) {
        return fmt::format("tessellation constants dword {}", tess_offset);
    }
    CHECK_FIELD(Range(in.At<u32>(P::tess_consts_ptr_base),
                      static_cast<u32>(IR::ScalarReg::Max), "tessellation pointer register"));
    CHECK_FIELD(Range(in.At<u32>(P::hw_stage), NumHwStages - 1, "hardware stage"));
    CHECK_FIELD(Range(in.At<u32>(P::sw_stage), NumLogicalStages - 1, "software stage"));
    CHECK_FIELD(in.Flag(P::has_fetch_shader, "fetch shader flag"));
    CHECK_FIELD(in.Flag(P::has_bitwise_xor, "bitwise xor flag"));
    CHECK_FIELD(in.Flag(P::uses_dma, "direct memory flag"));
    return {};
}

#undef CHECK_FIELD

} // namespace

// The gate before CopyStored. It decides on the raw bytes alone, builds no record, and logs one
// line with the first fault when it refuses.
bool InfoPersistent::CheckStored(std::span<const u8> bytes, u32 flat_size_dw) {
    std::string why;
    // The exact length is required, and it comes first: the checks in the other branch read at
    // fixed offsets up to the end of the layout.
    if (bytes.size() != StoredInfoLayout::size) {
        why = fmt::format("{} bytes (expected {})", bytes.size(), StoredInfoLayout::size);
    } else {
        why = CheckInfo(StoredBytes{bytes, flat_size_dw}, flat_size_dw);
    }
    if (!why.empty()) {
        LOG_ERROR(Render_Recompiler, "Stored shader record refused: {}", why);
        return false;
    }
    return true;
}

namespace {

// Each field of the record with its place in the stored layout: `list(slots_at, count_at, list)`
// for the four lists, `value(at, field)` for the others. Writing and reading go by this one table.
template <typename Record, typename OnList, typename OnValue>
void ForEachStoredField(Record& info, OnList&& list, OnValue&& value) {
    using P = StoredInfoLayout;
    // Record is deduced const when storing and mutable when reading, so both directions share
    // these offsets. A new field needs a line here, and also one in CheckInfo if some of its
    // values are invalid.
    list(P::buffers, P::buffers_count, info.buffers);
    list(P::images, P::images_count, info.images);
    list(P::samplers, P::samplers_count, info.samplers);
    list(P::fmasks, P::fmasks_count, info.fmasks);
    // Passed as the bare integer, so the overload for arithmetic types stores it.
    value(P::ud_mask, info.ud_mask.mask);
    value(P::fetch_shader_sgpr_base, info.fetch_shader_sgpr_base);
    // CheckInfo sets no limit on the scratch size, the program hash or the render target mask;
    // they are taken as stored.
    value(P::shared_memory_scratch_size, info.shared_memory_scratch_size);
    value(P::pgm_hash, info.pgm_hash);
    value(P::tess_consts_dword_offset, info.tess_consts_dword_offset);
    value(P::tess_consts_ptr_base, info.tess_consts_ptr_base);
    value(P::hw_stage, info.hw_stage);
    value(P::sw_stage, info.sw_stage);
    value(P::mrt_mask, info.mrt_mask);
    value(P::has_fetch_shader, info.has_fetch_shader);
    value(P::has_bitwise_xor, info.has_bitwise_xor);
    value(P::uses_dma, info.uses_dma);
}

template <typename T, std::size_t Capacity>
void CopyStoredList(std::span<const u8> bytes, std::size_t slots_at, std::size_t count_at,
                    ResourceList<T, Capacity>& to) {
    // The count is cut to the capacity, because CopyStored can be called without CheckStored
    // before it. The old entries of the list are replaced, also when the count is 0.
    const u64 count = StoredValue<u64>(bytes, count_at);
    to.assign(bytes.data() + slots_at,
              static_cast<std::size_t>(std::min<u64>(count, Capacity)));
}

} // namespace

// Does no checking: the bytes must span the whole layout, and their flags and enumerations must
// hold valid values. Use FromStored for bytes that come from a file.
void InfoPersistent::CopyStored(std::span<const u8> bytes, InfoPersistent& to) {
    ForEachStoredField(
        to,
        [bytes](std::size_t slots_at, std::size_t count_at, auto& list) {
            CopyStoredList(bytes, slots_at, count_at, list);
        },
        [bytes](std::size_t at, auto& field) {
            // The field arrives as a reference, so the reference has to be stripped to name the
            // type to read. The width read is therefore the width of the member.
            field = StoredValue<std::remove_cvref_t<decltype(field)>>(bytes, at);
        });
}

namespace {

// The stored image is built field by field in zeroed memory: padding bytes are zero and the list
// slots past each count hold empty slots, whatever the record's memory held.
template <typename T>
    requires(std::is_enum_v<T> || std::is_arithmetic_v<T>)
void StoreValue(u8* image, const T& value);
// The overloads are declared ahead of StoreField because its call depends on a template parameter:
// at instantiation, later overloads are found only through the namespaces of the arguments, and a
// std::array of integers does not lead here.
template <typename T, std::size_t N>
void StoreValue(u8* image, const std::array<T, N>& values);
template <typename T>
void StoreValue(u8* image, const SharpFetch<T>& fetch);
void StoreValue(u8* image, const UniformResourceGuard& guard);
void StoreValue(u8* image, const BufferResource& buffer);
void StoreValue(u8* image, const ImageResource& resource);
void StoreValue(u8* image, const SamplerResource& sampler);
void StoreValue(u8* image, const FMaskResource& fmask);

// Takes the offset from the member's address within the record, so the stored position equals the
// position in memory. Moving a member in one of these structures thus changes the stored format.
// Nested structures add up their offsets through repeated calls.
template <typename S, typename F>
void StoreField(u8* image, const S& record, const F S::*member) {
    const std::size_t at = static_cast<std::size_t>(
        reinterpret_cast<const u8*>(&(record.*member)) - reinterpret_cast<const u8*>(&record));
    StoreValue(image + at, record.*member);
}

template <typename T>
    requires(std::is_enum_v<T> || std::is_arithmetic_v<T>)
void StoreValue(u8* image, const T& value) {
    // Written in the byte order of the host, the same order StoredValue reads.
    std::memcpy(image, &value, sizeof(T));
}

template <typename T, std::size_t N>
void StoreValue(u8* image, const std::array<T, N>& values) {
    for (std::size_t i = 0; i < N; ++i) {
        StoreValue(image + i * sizeof(T), values[i]);
    }
}

template <typename T>
void StoreValue(u8* image, const SharpFetch<T>& fetch) {
    using F = SharpFetch<T>;
    StoreField(image, fetch, &F::immediates);
    StoreField(image, fetch, &F::offsets);
    StoreField(image, fetch, &F::load_mask);
}

// A member missing from one of these lists would stay zero in the image and be lost without an
// error. The order of the lines is free, since each position comes from the member itself.
void StoreValue(u8* image, const UniformResourceGuard& guard) {
    using G = UniformResourceGuard;
    StoreField(image, guard, &G::count);
    StoreField(image, guard, &G::threshold);
    StoreField(image, guard, &G::proven_uses);
    StoreField(image, guard, &G::enabled);
}

void StoreValue(u8* image, const BufferResource& buffer) {
    using B = BufferResource;
    StoreField(image, buffer, &B::sharp_fetch);
    StoreField(image, buffer, &B::used_types);
    StoreField(image, buffer, &B::buffer_type);
    StoreField(image, buffer, &B::is_written);
    StoreField(image, buffer, &B::is_formatted);
    StoreField(image, buffer, &B::post_op);
    StoreField(image, buffer, &B::post_op_dw1_mask);
    StoreField(image, buffer, &B::readconst_size_bytes);
}

void StoreValue(u8* image, const ImageResource& resource) {
    using I = ImageResource;
    StoreField(image, resource, &I::sharp_fetch);
    StoreField(image, resource, &I::uniform_guard);
    StoreField(image, resource, &I::is_depth);
    StoreField(image, resource, &I::is_atomic);
    StoreField(image, resource, &I::is_array);
    StoreField(image, resource, &I::is_written);
    StoreField(image, resource, &I::is_r128);
    StoreField(image, resource, &I::needs_native);
    StoreField(image, resource, &I::constant_mip_index);
    StoreField(image, resource, &I::declared_binding_count);
    StoreField(image, resource, &I::mip_fallback_mode);
    StoreField(image, resource, &I::post_op);
}

void StoreValue(u8* image, const SamplerResource& sampler) {
    using R = SamplerResource;
    StoreField(image, sampler, &R::sharp_fetch);
    StoreField(image, sampler, &R::post_op);
    StoreField(image, sampler, &R::post_op_tsharp_dw3_off);
    StoreField(image, sampler, &R::is_depth);
}

void StoreValue(u8* image, const FMaskResource& fmask) {
    StoreField(image, fmask, &FMaskResource::source);
}

// All the list's slots, then its count.
template <typename T, std::size_t Capacity>
void StoreList(u8* image, std::size_t slots_at, std::size_t count_at,
               const ResourceList<T, Capacity>& list) {
    // Slots past the count hold what an empty slot holds.
    static const T empty{};
    // Runs over the capacity, not the size, so two records with equal entries give equal bytes
    // whatever their lists held earlier.
    for (std::size_t i = 0; i < Capacity; ++i) {
        StoreValue(image + slots_at + i * sizeof(T), i < list.size() ? list[i] : empty);
    }
    // Widened to u64, because the layout reserves eight bytes and the readers take all of them.
    StoreValue(image + count_at, static_cast<u64>(list.size()));
}

} // namespace

void InfoPersistent::Store(std::span<u8, StoredInfoLayout::size> bytes) const {
    u8* const image = bytes.data();
    // Has to come before the fields are written. The caller's buffer may hold anything, and the
    // writes below skip the padding between members.
    std::fill(bytes.begin(), bytes.end(), u8{0});
    ForEachStoredField(
        *this,
        [image](std::size_t slots_at, std::size_t count_at, const auto& list) {
            StoreList(image, slots_at, count_at, list);
        },
        [image](std::size_t at, const auto& field) { StoreValue(image + at, field); });
}

// Check first, copy second: with the opposite order, invalid flags and enumerations would already
// sit in a record. An empty result means refused, and the reason is in the log.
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
        // Treats the bytes from support_int8 to the end as flags, so new flags go at the end and
        // other fields before support_int8. The fields in front of it may hold any value.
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
    // Copied as a whole once the flags are known to be 0 or 1, which keeps the bool members valid.
    std::memcpy(static_cast<void*>(&profile), bytes.data(), sizeof(profile));
    return profile;
}

} // namespace Shader
