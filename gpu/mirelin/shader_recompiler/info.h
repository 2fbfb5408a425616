// The record that describes one compiled guest shader stage to the rest of the runtime.
//
// The pipeline cache makes an Info per stage before translation; the front end and the passes
// fill it; the back end reads it to declare resources and interfaces; at every draw or dispatch
// the rasterizer reads it again to rebuild the stage's descriptors from the current user data.
// Its base, InfoPersistent, is what the pipeline cache stores with a compiled shader.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/backend/bindings.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/type.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

inline constexpr u32 NumShaderUserData = 16;

// The input of one stage.
struct ShaderParams {
    std::span<const u32, NumShaderUserData> user_data;
    std::span<const u32> code;
    u64 hash;
};

// Bit r set when the shader reads user-data register r (scalar registers 0 to 15).
struct UserDataMask {
    u32 mask{};

    void Set(IR::ScalarReg reg) noexcept { mask |= 1U << static_cast<u32>(reg); }
    [[nodiscard]] u32 NumRegs() const noexcept;
    // The register's place among the stage's pushed user-data dwords.
    [[nodiscard]] u32 Index(IR::ScalarReg reg) const noexcept;
};

// Generated code that fills the flattened user-data buffer: (user data, flat buffer).
using PFN_SrtWalker = void (*)(const u32* user_data, u32* flat_dst);

// The walker of a stage, as the pipeline cache stores it (the walker's bytes follow it).
struct PersistentSrtInfo {
    PFN_SrtWalker walker_func{};
    std::size_t walker_func_size{};
    u32 flattened_bufsize_dw{NumShaderUserData};
};
static_assert(sizeof(PersistentSrtInfo) == 24);

// Where each field of InfoPersistent sits in the record the pipeline cache stores (13,168 bytes):
// each list as all its slots, the empty ones too, each slot a resource's bytes, followed by its
// 64-bit count; then the scalar fields. Bytes between fields are zero.
struct StoredInfoLayout {
    static constexpr std::size_t buffers = 0;
    static constexpr std::size_t buffers_count = 1760;
    static constexpr std::size_t images = 1768;
    static constexpr std::size_t images_count = 7144;
    static constexpr std::size_t samplers = 7152;
    static constexpr std::size_t samplers_count = 7728;
    static constexpr std::size_t fmasks = 7736;
    static constexpr std::size_t fmasks_count = 13112;
    static constexpr std::size_t ud_mask = 13120;
    static constexpr std::size_t fetch_shader_sgpr_base = 13124;
    static constexpr std::size_t shared_memory_scratch_size = 13128;
    static constexpr std::size_t pgm_hash = 13136;
    static constexpr std::size_t tess_consts_dword_offset = 13144;
    static constexpr std::size_t tess_consts_ptr_base = 13148;
    static constexpr std::size_t hw_stage = 13152;
    static constexpr std::size_t sw_stage = 13156;
    static constexpr std::size_t mrt_mask = 13160;
    static constexpr std::size_t has_fetch_shader = 13161;
    static constexpr std::size_t has_bitwise_xor = 13162;
    static constexpr std::size_t uses_dma = 13163;
    static constexpr std::size_t size = 13168;
};
static_assert(StoredInfoLayout::buffers + BufferResourceList::capacity * sizeof(BufferResource) ==
              StoredInfoLayout::buffers_count);
static_assert(StoredInfoLayout::images + ImageResourceList::capacity * sizeof(ImageResource) ==
              StoredInfoLayout::images_count);
static_assert(StoredInfoLayout::samplers +
                  SamplerResourceList::capacity * sizeof(SamplerResource) ==
              StoredInfoLayout::samplers_count);
static_assert(StoredInfoLayout::fmasks + FMaskResourceList::capacity * sizeof(FMaskResource) ==
              StoredInfoLayout::fmasks_count);

// The stored part; the pipeline cache stores it in the layout of StoredInfoLayout.
struct InfoPersistent {
    BufferResourceList buffers;
    ImageResourceList images;
    SamplerResourceList samplers;
    FMaskResourceList fmasks;
    UserDataMask ud_mask;
    u32 fetch_shader_sgpr_base{};
    u32 shared_memory_scratch_size{};
    u64 pgm_hash{};
    s32 tess_consts_dword_offset{-1};
    IR::ScalarReg tess_consts_ptr_base{IR::ScalarReg::Max};
    HwStage hw_stage{};
    SwStage sw_stage{};
    u8 mrt_mask{};
    bool has_fetch_shader{};
    bool has_bitwise_xor{};
    bool uses_dma{};

    // A record read back from the pipeline cache's file, whose flat buffer was stored with
    // `flat_size_dw` dwords. The bytes are checked before they become a record: counts within
    // capacity, enumerations in range, flags 0 or 1, user-data registers 0 to 15, loaded
    // descriptor dwords below the flat size or unknown. A failing record is refused with an
    // Error line naming the field; its shader must be translated anew.
    [[nodiscard]] static std::optional<InfoPersistent> FromStored(std::span<const u8> bytes,
                                                                  u32 flat_size_dw);
    // The same check alone: true when `bytes` may become a record (else the Error line is
    // logged). A record that passed is copied with `CopyStored`, straight into its place.
    [[nodiscard]] static bool CheckStored(std::span<const u8> bytes, u32 flat_size_dw);
    // Copies checked bytes over `to` (`bytes` holds StoredInfoLayout::size bytes).
    static void CopyStored(std::span<const u8> bytes, InfoPersistent& to);
    // Writes the record in the stored layout, field by field: bytes between fields are zero and
    // the slots past each list's count hold empty slots, whatever this record's memory holds.
    void Store(std::span<u8, StoredInfoLayout::size> bytes) const;
};

// One byte per attribute; bit c set when component c is used.
struct AttributeFlags {
    std::array<u8, static_cast<std::size_t>(IR::Attribute::Max)> flags{};

    void Set(IR::Attribute attribute, u32 component) noexcept {
        flags[static_cast<std::size_t>(attribute)] |= static_cast<u8>(1U << component);
    }
    [[nodiscard]] bool Get(IR::Attribute attribute, u32 component = 0) const noexcept {
        return (flags[static_cast<std::size_t>(attribute)] >> component) & 1;
    }
    [[nodiscard]] bool GetAny(IR::Attribute attribute) const noexcept {
        return flags[static_cast<std::size_t>(attribute)] != 0;
    }
};
static_assert(sizeof(AttributeFlags) == 101);

// Kinds of constant reads a program makes, as a bit set.
enum class ReadConstType : u32 {
    None = 0,
    Immediate = 1,
    Dynamic = 2,
};
[[nodiscard]] constexpr ReadConstType operator|(ReadConstType a, ReadConstType b) noexcept {
    return static_cast<ReadConstType>(static_cast<u32>(a) | static_cast<u32>(b));
}
[[nodiscard]] constexpr ReadConstType operator&(ReadConstType a, ReadConstType b) noexcept {
    return static_cast<ReadConstType>(static_cast<u32>(a) & static_cast<u32>(b));
}
constexpr ReadConstType& operator|=(ReadConstType& a, ReadConstType b) noexcept {
    return a = a | b;
}
[[nodiscard]] constexpr bool True(ReadConstType value) noexcept {
    return static_cast<u32>(value) != 0;
}

enum class Qualifier : u8 {
    None = 0,
    Smooth = 1,
    NoPerspective = 2,
    PerVertex = 3,
    Flat = 4,
    Centroid = 5,
    Sample = 6,
};

struct Interpolation {
    Qualifier primary{Qualifier::None};
    Qualifier auxiliary{Qualifier::None};

    friend bool operator==(const Interpolation&, const Interpolation&) = default;
};

struct Info : InfoPersistent {
    // Values captured for one stage of a recorded draw, installed while the draw is replayed
    // on another thread so that descriptor rebuilds see the moment the draw was recorded.
    struct UdSnapshot {
        const Info* info;
        const u32* user_data;
        u32 user_data_size;
        const u32* flat;
        u32 flat_size; // dwords
        VAddr pgm_base;
    };
    static constexpr u32 MaxUdSnapshots = 6;
    // Per thread; the rasterizer fills the first entries and sets the count, then sets it back
    // to 0 when the replay is done.
    static inline thread_local std::array<UdSnapshot, MaxUdSnapshots> ud_snapshots{};
    static inline thread_local u32 num_ud_snapshots = 0;

    std::span<const u32> user_data;
    std::vector<u32> flattened_ud_buf;
    PersistentSrtInfo srt_info;
    AttributeFlags loads;
    AttributeFlags stores;
    ReadConstType readconst_types{ReadConstType::None};
    CopyShaderData gs_copy_data;
    u32 uses_patches{}; // bit g: generic patch constants of group g are read
    VAddr pgm_base{};
    bool has_storage_images{};
    bool has_discard{};
    bool has_image_gather{};
    bool has_image_query{};
    bool has_readconst{};
    bool uses_buffer_atomic_float_min_max{};
    bool uses_image_atomic_float_min_max{};
    bool uses_lane_id{};
    bool uses_shader_clock{};
    bool uses_group_quad{};
    bool uses_group_shuffle{};
    bool uses_group_ballot{};
    IR::Type shared_types{IR::Type::Void};
    bool uses_fp16{};
    bool uses_fp64{};
    bool uses_pack_10_11_11{};
    bool uses_unpack_10_11_11{};
    bool uses_buffer_int64_atomics{};
    bool uses_shared_int64_atomics{};
    bool stores_tess_level_outer{};
    bool stores_tess_level_inner{};
    bool translation_failed{};
    std::array<Interpolation, 32> fs_interpolation{};

    Info(HwStage hw_stage_, SwStage sw_stage_, const ShaderParams& params);

    // Appends a snapshot to the calling thread's array; false (nothing installed) when it
    // already holds MaxUdSnapshots.
    static bool InstallUdSnapshot(const UdSnapshot& snapshot) noexcept;
    static void ClearUdSnapshots() noexcept { num_ud_snapshots = 0; }

    // The calling thread's snapshot for this record, or null.
    [[nodiscard]] const UdSnapshot* Snapshot() const noexcept;
    [[nodiscard]] std::span<const u32> UserData() const noexcept;
    [[nodiscard]] std::span<const u32> FlatUserData() const noexcept;
    [[nodiscard]] VAddr ProgramBase() const noexcept;

    // Sizes the flat buffer, copies the user data into its start and runs the walker.
    void RefreshFlatBuf();

    // Advances the binding counters past this stage, exactly as emission does.
    void AddBindings(Backend::Bindings& bindings) const;

    // Copies the stage's user-data registers into the push block's next slots.
    void PushUd(Backend::Bindings& bindings, PushData& push) const;

    // Reads the guest's tessellation constants through the user data. False (with an Error
    // line) when a pointer or descriptor leads outside the guest-visible window or the read
    // faults; the caller treats that as a limit. `unreadable`, when given, receives the guest
    // address that could not be read (the table's descriptor dwords or the constants); it is left
    // alone when the descriptor would lie past the user data.
    [[nodiscard]] bool ReadTessConstantBuffer(TessellationDataConstantBuffer& constants,
                                              VAddr* unreadable = nullptr) const;

    // The address lies below 2^40 and at least one byte there is mapped guest memory.
    [[nodiscard]] static bool IsImageBaseMapped(VAddr address) noexcept;

    // Text of the stage for log lines.
    [[nodiscard]] std::string_view StageName() const noexcept { return NameOf(hw_stage); }
};

namespace Detail {
// The guest-visible window: the boot image and the guest reservation.
inline constexpr VAddr GuestWindowStart = 0x800000000ULL;
inline constexpr VAddr GuestWindowEnd = 0xFC00000000ULL;

// Copies `size` bytes from guest address `address` under an armed fault-recovery point. False
// when the range leaves the guest-visible window or the read faults.
[[nodiscard]] bool ReadGuestChecked(VAddr address, void* out, std::size_t size) noexcept;

// Bytes of [address, address + size) that are mapped guest memory.
[[nodiscard]] u64 GuestMappedBytes(VAddr address, u64 size) noexcept;

// On a thread that works ahead of the guest (draw preparation), guest memory may be gone by the
// time it reads: with escaping on, a failed guest read abandons the whole piece of work at the
// recovery point armed around it instead of reaching a caller that would stop the process.
void SetGuestReadFailuresEscape(bool escape) noexcept;
[[nodiscard]] bool GuestReadFailuresEscape() noexcept;
// Resumes at the armed recovery point when escaping is on and one is armed; else returns.
void EscapeFailedGuestRead() noexcept;
} // namespace Detail

} // namespace Shader
