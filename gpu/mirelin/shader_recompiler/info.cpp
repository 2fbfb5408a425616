/*
 * Serves facts about one shader stage from the record itself or from a per-thread snapshot tied to
 * the record's address. UserData, FlatUserData and ProgramBase choose between the two through
 * Snapshot, and PushUd and ReadTessConstantBuffer follow that choice by going through UserData.
 * AddBindings and PushUd both move the user-data counter by the number of bits in ud_mask, so
 * later stages find their slots. The tessellation constants come through ReadGuestChecked, which
 * tests the address window before copying under fault recovery.
 */
#include "shader_recompiler/info.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "common/assert.h"
#include "common/log.h"
#include "fault/fault.h"
#include "memory/memory.h"

namespace Shader {

u32 UserDataMask::NumRegs() const noexcept {
    return static_cast<u32>(std::popcount(mask));
}

u32 UserDataMask::Index(IR::ScalarReg reg) const noexcept {
    // Counting the set bits below `reg` gives its packed slot, matching the ascending order in
    // PushUd. With mask 0b1011 and register 3, `below` is 0b111 and the result is 2.
    const u32 below = (1U << static_cast<u32>(reg)) - 1;
    return static_cast<u32>(std::popcount(mask & below));
}

// The span is a view, so the caller's user-data array must outlive this record or be replaced. The
// inherited fields are assigned in the body because a constructor cannot initialize a base's
// members by name.
Info::Info(HwStage hw_stage_, SwStage sw_stage_, const ShaderParams& params)
    : user_data{params.user_data}, pgm_base{reinterpret_cast<VAddr>(params.code.data())} {
    pgm_hash = params.hash;
    hw_stage = hw_stage_;
    sw_stage = sw_stage_;
}

bool Info::InstallUdSnapshot(const UdSnapshot& snapshot) noexcept {
    if (num_ud_snapshots >= MaxUdSnapshots) {
        return false;
    }
    // The pointers are copied, not the arrays behind them, so those arrays must stay alive until
    // the snapshots are cleared.
    ud_snapshots[num_ud_snapshots++] = snapshot;
    return true;
}

const Info::UdSnapshot* Info::Snapshot() const noexcept {
    // The count is a public variable that can be set directly; clamping keeps the scan inside the
    // array.
    const u32 count = std::min(num_ud_snapshots, MaxUdSnapshots);
    for (u32 i = 0; i < count; ++i) {
        // Matching is by address, so a copy of the record does not match, and of two snapshots for
        // one record the first wins.
        if (ud_snapshots[i].info == this) {
            return &ud_snapshots[i];
        }
    }
    return nullptr;
}

std::span<const u32> Info::UserData() const noexcept {
    if (const UdSnapshot* snapshot = Snapshot()) {
        return {snapshot->user_data, snapshot->user_data_size};
    }
    return user_data;
}

std::span<const u32> Info::FlatUserData() const noexcept {
    if (const UdSnapshot* snapshot = Snapshot()) {
        return {snapshot->flat, snapshot->flat_size};
    }
    return flattened_ud_buf;
}

VAddr Info::ProgramBase() const noexcept {
    if (const UdSnapshot* snapshot = Snapshot()) {
        return snapshot->pgm_base;
    }
    return pgm_base;
}

void Info::RefreshFlatBuf() {
    ASSERT(user_data.size() <= NumShaderUserData);
    ASSERT(srt_info.flattened_bufsize_dw >= user_data.size());
    // Resizing comes first because the walker gets bare pointers and no sizes. Existing dwords are
    // kept: with 16 user dwords and a size of 40, dwords 16 to 39 start at zero, and on later
    // calls hold old values wherever the walker does not write.
    flattened_ud_buf.resize(srt_info.flattened_bufsize_dw);
    std::copy(user_data.begin(), user_data.end(), flattened_ud_buf.begin());
    if (srt_info.walker_func != nullptr) {
        srt_info.walker_func(user_data.data(), flattened_ud_buf.data());
    }
}

void Info::AddBindings(Backend::Bindings& bindings) const {
    u32 image_bindings = 0;
    for (const ImageResource& image : images) {
        // A declared count of zero means none was fixed, so the count comes from the descriptor
        // and can depend on the current user data.
        image_bindings += image.declared_binding_count != 0
                              ? image.declared_binding_count
                              : image.NumBindingsFromSharp(image.GetSharp(*this));
    }
    bindings.buffer += static_cast<u32>(buffers.size());
    bindings.unified +=
        static_cast<u32>(buffers.size()) + static_cast<u32>(samplers.size()) + image_bindings;
    bindings.user_data += ud_mask.NumRegs();
}

void Info::PushUd(Backend::Bindings& bindings, PushData& push) const {
    const std::span<const u32> ud = UserData();
    // Each step clears the lowest set bit. With mask 0b1010 and the counter at 4, ud[1] goes to
    // slot 4, ud[3] to slot 5, and the counter ends at 6.
    for (u32 mask = ud_mask.mask; mask != 0; mask &= mask - 1) {
        const u32 reg = static_cast<u32>(std::countr_zero(mask));
        const u32 slot = bindings.user_data;
        ASSERT(reg < PushData::NumUdRegs && slot < PushData::NumUdRegs && reg < ud.size());
        push.ud_regs[slot] = ud[reg];
        bindings.user_data = slot + 1;
    }
}

bool Info::ReadTessConstantBuffer(TessellationDataConstantBuffer& constants,
                                  VAddr* unreadable) const {
    ASSERT(tess_consts_dword_offset >= 0);
    const std::span<const u32> ud = UserData();
    const u32 offset = static_cast<u32>(tess_consts_dword_offset);

    // Two dwords at `index` of the table, which is either the user data or guest memory.
    u64 descriptor = 0;
    if (tess_consts_ptr_base != IR::ScalarReg::Max) {
        const u32 base = static_cast<u32>(tess_consts_ptr_base);
        if (base + 1 >= ud.size()) {
            LOG_ERROR(Render_Recompiler,
                      "Tessellation constants: shader={:#018x} stage={} pointer register {} lies "
                      "outside the {} user-data dwords",
                      pgm_hash, StageName(), base, ud.size());
            return false;
        }
        // The high dword's upper 16 bits are dropped: dwords 0x00001000 and 0xABCD0008 give table
        // 0x800001000.
        const VAddr table = (u64{ud[base]} | (u64{ud[base + 1]} << 32)) & ((1ULL << 48) - 1);
        if (!Detail::ReadGuestChecked(table + u64{offset} * 4, &descriptor, sizeof(descriptor))) {
            if (unreadable != nullptr) {
                *unreadable = table + u64{offset} * 4;
            }
            LOG_ERROR(Render_Recompiler,
                      "Tessellation constants: shader={:#018x} stage={} cannot read the "
                      "descriptor at table {:#x} dword {}",
                      pgm_hash, StageName(), table, offset);
            return false;
        }
    } else {
        if (u64{offset} + 1 >= ud.size()) {
            LOG_ERROR(Render_Recompiler,
                      "Tessellation constants: shader={:#018x} stage={} descriptor dword {} lies "
                      "outside the {} user-data dwords",
                      pgm_hash, StageName(), offset, ud.size());
            return false;
        }
        descriptor = u64{ud[offset]} | (u64{ud[offset + 1]} << 32);
    }

    const VAddr address = descriptor & ((1ULL << 40) - 1);
    // Reading into a local leaves `constants` untouched when the read fails.
    TessellationDataConstantBuffer read{};
    if (!Detail::ReadGuestChecked(address, &read, sizeof(read))) {
        if (unreadable != nullptr) {
            *unreadable = address;
        }
        LOG_ERROR(Render_Recompiler,
                  "Tessellation constants: shader={:#018x} stage={} cannot read the constants at "
                  "{:#x}",
                  pgm_hash, StageName(), address);
        return false;
    }
    constants = read;
    return true;
}

bool Info::IsImageBaseMapped(VAddr address) noexcept {
    return address < (1ULL << 40) && Detail::GuestMappedBytes(address, 1) == 1;
}

namespace Detail {

namespace {
thread_local bool escape_read_failures = false;
} // namespace

void SetGuestReadFailuresEscape(bool escape) noexcept {
    escape_read_failures = escape;
}

bool GuestReadFailuresEscape() noexcept {
    return escape_read_failures;
}

void EscapeFailedGuestRead() noexcept {
    if (u64* const recover = runtime_fault_recover; escape_read_failures && recover != nullptr) {
        // Disarmed before the jump so that the same recovery point is not taken twice. The jump
        // does not return; if escaping is off or nothing is armed, control falls back to the
        // caller, which reports failure.
        runtime_fault_recover = nullptr;
        ps4_longjmp(recover, 1);
    }
}

bool ReadGuestChecked(VAddr address, void* out, std::size_t size) noexcept {
    // Subtracting from the end avoids the overflow that `address + size` could have. At
    // 0xFBFFFFFFF0 a size of 16 passes and 17 fails.
    if (address < GuestWindowStart || address >= GuestWindowEnd ||
        size > GuestWindowEnd - address) {
        EscapeFailedGuestRead();
        return false;
    }
    // A fault disarms the recovery point; the caller's is given back. The copy stays between
    // the recovery point's compiler fences; one block copy, not a byte at a time, as this runs
    // for every descriptor a draw reads.
    const void* const source = reinterpret_cast<const void*>(address);
    return RunWithFaultRecovery([out, source, size] { std::memcpy(out, source, size); },
                                [] { EscapeFailedGuestRead(); });
}

u64 GuestMappedBytes(VAddr address, u64 size) noexcept {
    // Stands in for the GPU half's memory manager until it exists; the same query.
    return runtime_memory_clamp(address, size);
}

} // namespace Detail

} // namespace Shader
