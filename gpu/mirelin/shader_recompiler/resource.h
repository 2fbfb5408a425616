// Where a shader's descriptors come from, and how they are rebuilt at every draw or dispatch.
//
// The resource passes record, for every dword of every buffer, image and sampler descriptor the
// shader uses, either the constant known at translation time or its position in the stage's
// flattened user-data buffer (which the generated walker refills from guest memory). GetSharp
// rebuilds the current descriptor from that record and applies the record's fix-up (post-op).
// The records' byte layouts are stored by the pipeline cache; PushData is visible to the GPU.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/type.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {

struct Info;

// A position in the flattened user-data buffer, in dwords.
using SharpLocation = u16;
inline constexpr SharpLocation UnknownSharpLocation = 0xFFFF;

template <typename T>
struct SharpDwords;
template <>
struct SharpDwords<AmdGpu::Buffer> : std::integral_constant<u32, 4> {};
template <>
struct SharpDwords<AmdGpu::Image> : std::integral_constant<u32, 8> {};
template <>
struct SharpDwords<AmdGpu::Sampler> : std::integral_constant<u32, 4> {};
template <>
struct SharpDwords<u32> : std::integral_constant<u32, 1> {};

// How to rebuild one descriptor of type T: per dword either an immediate or a flat-buffer
// position. A dword is resolved when its load bit is clear, or when its position is known and
// lies below the flat buffer's current length.
template <typename T>
struct SharpFetch {
    static constexpr u32 NumDwords = SharpDwords<T>::value;

    std::array<u32, NumDwords> immediates{};
    std::array<u16, NumDwords> offsets = MakeUnknownOffsets();
    u8 load_mask{}; // bit i: dword i comes from the flat buffer at offsets[i]

    [[nodiscard]] bool IsLoaded(u32 dword) const noexcept {
        return ((load_mask >> dword) & 1) != 0;
    }

    // The first dword below `count` (at most NumDwords) that is not resolved against a flat
    // buffer of `flat_size` dwords.
    [[nodiscard]] std::optional<u32> UnresolvedDword(std::size_t flat_size,
                                                     u32 count = NumDwords) const noexcept {
        for (u32 i = 0; i < count && i < NumDwords; ++i) {
            if (IsLoaded(i) && (offsets[i] == UnknownSharpLocation || offsets[i] >= flat_size)) {
                return i;
            }
        }
        return std::nullopt;
    }

    // Writes every dword of `out` from the flat buffer or the immediates. False when a loaded
    // dword's position is unknown. Positions are not compared with the buffer's length: callers
    // check that first (RequireResolvedSharpSource).
    bool Fetch(std::span<const u32> flat, T& out) const noexcept {
        std::array<u32, NumDwords> dwords;
        for (u32 i = 0; i < NumDwords; ++i) {
            if (IsLoaded(i)) {
                if (offsets[i] == UnknownSharpLocation) {
                    return false;
                }
                dwords[i] = flat[offsets[i]];
            } else {
                dwords[i] = immediates[i];
            }
        }
        static_assert(sizeof(T) == sizeof(dwords));
        std::memcpy(static_cast<void*>(&out), dwords.data(), sizeof(dwords));
        return true;
    }

    friend bool operator==(const SharpFetch&, const SharpFetch&) = default;

private:
    static constexpr std::array<u16, NumDwords> MakeUnknownOffsets() {
        std::array<u16, NumDwords> result{};
        result.fill(UnknownSharpLocation);
        return result;
    }
};
static_assert(sizeof(SharpFetch<AmdGpu::Buffer>) == 28);
static_assert(sizeof(SharpFetch<AmdGpu::Image>) == 52);
static_assert(sizeof(SharpFetch<AmdGpu::Sampler>) == 28);
static_assert(sizeof(SharpFetch<u32>) == 8);
static_assert(offsetof(SharpFetch<AmdGpu::Buffer>, offsets) == 16);
static_assert(offsetof(SharpFetch<AmdGpu::Buffer>, load_mask) == 24);
static_assert(offsetof(SharpFetch<AmdGpu::Image>, offsets) == 32);
static_assert(offsetof(SharpFetch<AmdGpu::Image>, load_mask) == 48);
static_assert(offsetof(SharpFetch<u32>, offsets) == 4);
static_assert(offsetof(SharpFetch<u32>, load_mask) == 6);

// Fix-ups applied to a rebuilt descriptor: 1 and 2 for buffers, 3 for images, 4 to 7 for samplers.
enum class SharpFetchPostOp : u8 {
    None = 0,
    BitwiseOrDw1WithImm = 1,
    OffsetByProgramBase = 2,
    ConvertCubeTo2DArray = 3,
    DisableAnisoIfSingleLod = 4,
    ForceRepeatXyzClamp = 5,
    ForceLastTexelXyClamp = 6,
    ClearAnisoRatioAndThreshold = 7,
};
inline constexpr u8 MaxSharpFetchPostOp = 7;

enum class BufferType : u8 {
    Guest = 0,        // a guest buffer
    Flatbuf = 1,      // the flattened user-data buffer itself
    BdaPagetable = 2, // the address page table
    FaultBuffer = 3,
    GdsBuffer = 4,
    SharedMemory = 5, // workgroup memory moved to a storage buffer
    ClipPlanes = 6,
    ReadConst = 7, // a guest memory range read by constant reads through a pointer
};
inline constexpr u8 MaxBufferType = 7;

struct BufferResource {
    SharpFetch<AmdGpu::Buffer> sharp_fetch;
    IR::Type used_types{IR::Type::Void}; // element types accessed
    BufferType buffer_type{BufferType::Guest};
    bool is_written{};
    bool is_formatted{}; // accessed with a typed buffer format
    SharpFetchPostOp post_op{SharpFetchPostOp::None};
    u32 post_op_dw1_mask{};     // or-ed into dword 1 by BitwiseOrDw1WithImm
    u32 readconst_size_bytes{}; // size of the range of a ReadConst buffer

    [[nodiscard]] AmdGpu::Buffer GetSharp(const Info& info) const noexcept;

    friend bool operator==(const BufferResource&, const BufferResource&) = default;
};
static_assert(sizeof(BufferResource) == 44);
static_assert(offsetof(BufferResource, used_types) == 28);
static_assert(offsetof(BufferResource, buffer_type) == 32);
static_assert(offsetof(BufferResource, is_written) == 33);
static_assert(offsetof(BufferResource, is_formatted) == 34);
static_assert(offsetof(BufferResource, post_op) == 35);
static_assert(offsetof(BufferResource, post_op_dw1_mask) == 36);
static_assert(offsetof(BufferResource, readconst_size_bytes) == 40);

// Every sampling of an image happens under a guest condition that `count` is above `threshold`:
// when the current count is at most the threshold, the image is never sampled.
struct UniformResourceGuard {
    SharpFetch<u32> count;
    u32 threshold{};
    u16 proven_uses{};
    bool enabled{};

    // The current count, when its source is resolved.
    [[nodiscard]] std::optional<u32> InactiveCount(const Info& info) const noexcept;

    friend bool operator==(const UniformResourceGuard&, const UniformResourceGuard&) = default;
};
static_assert(sizeof(UniformResourceGuard) == 16);
static_assert(offsetof(UniformResourceGuard, threshold) == 8);
static_assert(offsetof(UniformResourceGuard, proven_uses) == 12);
static_assert(offsetof(UniformResourceGuard, enabled) == 14);

// How a storage image accessed at a mip level is bound.
enum class MipStorageFallbackMode : u16 {
    None = 0,
    DynamicIndex = 1, // one binding per mip level
    ConstantIndex = 2,
};
inline constexpr u16 MaxMipStorageFallbackMode = 2;

struct ImageResource {
    SharpFetch<AmdGpu::Image> sharp_fetch;
    UniformResourceGuard uniform_guard;
    bool is_depth{};
    bool is_atomic{};
    bool is_array{};
    bool is_written{};
    bool is_r128{}; // the guest uses a 4-dword image descriptor
    bool needs_native{};
    u8 constant_mip_index{};
    u32 declared_binding_count{}; // bindings the back end declared; 0 for one
    MipStorageFallbackMode mip_fallback_mode{MipStorageFallbackMode::None};
    SharpFetchPostOp post_op{SharpFetchPostOp::None};

    [[nodiscard]] AmdGpu::Image GetSharp(const Info& info) const noexcept;

    // Fetches the descriptor; an r128 image fetches dwords 0 to 3 only, keeps dwords 4 to 7 of
    // `out` and takes its pitch from the width field.
    bool Fetch(std::span<const u32> flat, AmdGpu::Image& out) const noexcept;

    // Bindings the image occupies with the given descriptor.
    [[nodiscard]] u32 NumBindings(const AmdGpu::Image& image) const noexcept {
        return declared_binding_count != 0 ? declared_binding_count : NumBindingsFromSharp(image);
    }
    [[nodiscard]] u32 NumBindingsFromSharp(const AmdGpu::Image& image) const noexcept;

    // The count of an enabled guard with proven uses, when its source is resolved.
    [[nodiscard]] std::optional<u32> InactiveGuardCount(const Info& info) const noexcept;
    // A plain sampled image whose guard says it is not sampled in this draw: it fetches as a
    // placeholder with base address 0.
    [[nodiscard]] bool IsUniformlyInactive(const Info& info) const noexcept;

    friend bool operator==(const ImageResource&, const ImageResource&) = default;
};
static_assert(sizeof(ImageResource) == 84);
static_assert(offsetof(ImageResource, uniform_guard) == 52);
static_assert(offsetof(ImageResource, is_depth) == 68);
static_assert(offsetof(ImageResource, is_atomic) == 69);
static_assert(offsetof(ImageResource, is_array) == 70);
static_assert(offsetof(ImageResource, is_written) == 71);
static_assert(offsetof(ImageResource, is_r128) == 72);
static_assert(offsetof(ImageResource, needs_native) == 73);
static_assert(offsetof(ImageResource, constant_mip_index) == 74);
static_assert(offsetof(ImageResource, declared_binding_count) == 76);
static_assert(offsetof(ImageResource, mip_fallback_mode) == 80);
static_assert(offsetof(ImageResource, post_op) == 82);

struct SamplerResource {
    SharpFetch<AmdGpu::Sampler> sharp_fetch;
    SharpFetchPostOp post_op{SharpFetchPostOp::None};
    // Flat-buffer position of dword 3 of the image descriptor the sampler is used with.
    SharpLocation post_op_tsharp_dw3_off{UnknownSharpLocation};
    bool is_depth{};

    [[nodiscard]] AmdGpu::Sampler GetSharp(const Info& info) const noexcept;

    friend bool operator==(const SamplerResource&, const SamplerResource&) = default;
};
static_assert(sizeof(SamplerResource) == 36);
static_assert(offsetof(SamplerResource, post_op) == 28);
static_assert(offsetof(SamplerResource, post_op_tsharp_dw3_off) == 30);
static_assert(offsetof(SamplerResource, is_depth) == 32);

// Its descriptor is its source image's.
struct FMaskResource {
    ImageResource source;

    [[nodiscard]] AmdGpu::Image GetSharp(const Info& info) const noexcept {
        return source.GetSharp(info);
    }

    friend bool operator==(const FMaskResource&, const FMaskResource&) = default;
};
static_assert(sizeof(FMaskResource) == 84);

// A list of at most Capacity resources, its entries in one block of its own. A list filled entry
// by entry takes room for its whole capacity with its first entry, so that no entry moves while
// translation adds more; a copy, and a record read back from the pipeline cache, take room for
// their entries only: most stages use a few resources of each kind, and every restored or copied
// stage record would otherwise carry some 13 KB of empty slots. Appending to a list past its
// room moves it into room for the whole capacity once. Growing past the capacity is fatal.
template <typename T, std::size_t Capacity>
class ResourceList {
    static_assert(std::is_trivially_copyable_v<T>);
    static_assert(Capacity <= 0xFFFF);

public:
    static constexpr std::size_t capacity = Capacity;

    ResourceList() noexcept = default;
    ResourceList(const ResourceList& other) {
        assign(other.begin(), other.size());
    }
    ResourceList(ResourceList&& other) noexcept
        : slots{std::move(other.slots)}, count{std::exchange(other.count, 0)},
          room{std::exchange(other.room, 0)} {}
    ResourceList& operator=(const ResourceList& other) {
        if (this != &other) {
            assign(other.begin(), other.size());
        }
        return *this;
    }
    ResourceList& operator=(ResourceList&& other) noexcept {
        slots = std::move(other.slots);
        count = std::exchange(other.count, 0);
        room = std::exchange(other.room, 0);
        return *this;
    }
    ~ResourceList() = default;

    [[nodiscard]] std::size_t size() const noexcept { return count; }
    [[nodiscard]] bool empty() const noexcept { return count == 0; }
    [[nodiscard]] T* data() noexcept { return slots.get(); }
    [[nodiscard]] const T* data() const noexcept { return slots.get(); }
    [[nodiscard]] T* begin() noexcept { return slots.get(); }
    [[nodiscard]] T* end() noexcept { return slots.get() + count; }
    [[nodiscard]] const T* begin() const noexcept { return slots.get(); }
    [[nodiscard]] const T* end() const noexcept { return slots.get() + count; }
    [[nodiscard]] T& operator[](std::size_t i) noexcept { return slots[i]; }
    [[nodiscard]] const T& operator[](std::size_t i) const noexcept { return slots[i]; }
    [[nodiscard]] T& back() noexcept { return slots[count - 1]; }

    T& push_back(const T& value) {
        ASSERT_MSG(count < Capacity, "resource list is full ({} entries)", Capacity);
        if (count == room) {
            Grow(Capacity);
        }
        slots[count] = value;
        return slots[count++];
    }
    // `n` entries (at most the capacity): the first ones kept, the new ones empty.
    void resize(std::size_t n) {
        ASSERT_MSG(n <= Capacity, "resource list is full ({} entries)", Capacity);
        if (n > room) {
            Grow(n);
        }
        for (std::size_t i = count; i < n; ++i) {
            slots[i] = T{};
        }
        count = static_cast<u32>(n);
    }
    // The list as the `n` entries whose bytes are at `entries` (at most the capacity), in room
    // for them alone unless it already has room.
    void assign(const void* entries, std::size_t n) {
        ASSERT_MSG(n <= Capacity, "resource list is full ({} entries)", Capacity);
        if (n > room) {
            slots = std::make_unique_for_overwrite<T[]>(n);
            room = static_cast<u32>(n);
        }
        if (n != 0) {
            std::memcpy(static_cast<void*>(slots.get()), entries, n * sizeof(T));
        }
        count = static_cast<u32>(n);
    }
    void clear() noexcept { count = 0; }

private:
    void Grow(std::size_t new_room) {
        auto grown = std::make_unique_for_overwrite<T[]>(new_room);
        if (count != 0) {
            std::memcpy(static_cast<void*>(grown.get()), slots.get(), count * sizeof(T));
        }
        slots = std::move(grown);
        room = static_cast<u32>(new_room);
    }

    std::unique_ptr<T[]> slots;
    u32 count = 0;
    u32 room = 0;
};

using BufferResourceList = ResourceList<BufferResource, 40>;
using ImageResourceList = ResourceList<ImageResource, 64>;
using SamplerResourceList = ResourceList<SamplerResource, 16>;
using FMaskResourceList = ResourceList<FMaskResource, 64>;

// Checks that the first N dwords of a fetch are resolved against the current flat buffer;
// otherwise logs the source and stops ("Cannot bind {} descriptor: ...").
template <u32 N, typename T>
void RequireResolvedSharpSource(const Info& info, const char* kind, const SharpFetch<T>& fetch);

// The 128-byte push-constant block ("AuxData") every recompiled shader declares and the
// rasterizer fills for every draw.
struct PushData {
    static constexpr u32 XOffsetIndex = 0;
    static constexpr u32 YOffsetIndex = 1;
    static constexpr u32 XScaleIndex = 2;
    static constexpr u32 YScaleIndex = 3;
    static constexpr u32 UdRegsIndex = 4;    // four vectors of four u32, members 4 to 7
    static constexpr u32 BufOffsetIndex = 8; // members 8 to 10
    static constexpr u32 MotionParamIndex = 11;
    static constexpr u32 SceneSizeIndex = 12;
    static constexpr u32 NumUdRegs = 16;
    static constexpr u32 NumBufOffsets = 40;

    f32 xoffset;
    f32 yoffset;
    f32 xscale;
    f32 yscale;
    std::array<u32, NumUdRegs> ud_regs;
    std::array<u8, NumBufOffsets> buf_offsets; // per buffer binding, bytes below the alignment
    u32 motion_param;                          // reserved; no shader reads it
    u32 scene_size;                            // width in bits 0-15, height in bits 16-31

    void AddOffset(u32 binding, u32 offset) {
        ASSERT(binding < NumBufOffsets && offset < 256);
        buf_offsets[binding] = static_cast<u8>(offset);
    }
};
static_assert(sizeof(PushData) == 128);
static_assert(offsetof(PushData, xoffset) == 0);
static_assert(offsetof(PushData, yoffset) == 4);
static_assert(offsetof(PushData, xscale) == 8);
static_assert(offsetof(PushData, yscale) == 12);
static_assert(offsetof(PushData, ud_regs) == 16);
static_assert(offsetof(PushData, buf_offsets) == 80);
static_assert(offsetof(PushData, motion_param) == 120);
static_assert(offsetof(PushData, scene_size) == 124);

// Diagnostic hook for every image descriptor GetSharp fetches (VARDENNE_DIAG_RESOURCE_SHARPS).
void TraceImageSharp(const Info& info, const SharpFetch<AmdGpu::Image>& fetch,
                     const AmdGpu::Image& image, bool r128);

} // namespace Shader
