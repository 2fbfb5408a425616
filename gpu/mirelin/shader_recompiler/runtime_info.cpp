/*
 * Compares and completes the state that tells compiled variants of one guest program apart. The
 * equality operator in the header checks both stage fields and the properties first, then calls
 * the two per-stage comparisons here, which read the union member that the stage selects.
 * Construction zeroes the record before the stages are set, and the tessellation stages receive
 * their strides later, from guest constants.
 */
#include "shader_recompiler/runtime_info.h"

#include <algorithm>
#include <cstring>

namespace Shader {

std::string_view NameOf(HwStage stage) {
    static constexpr std::array<std::string_view, NumHwStages> names{"fs", "vs", "gs", "es",
                                                                      "hs", "ls", "cs"};
    // Indexing relies on the names following the order of HwStage: Hull is 4 and gives "hs".
    const auto index = static_cast<u32>(stage);
    return index < names.size() ? names[index] : std::string_view{"??"};
}

bool operator==(const HwFragmentRuntimeInfo& a, const HwFragmentRuntimeInfo& b) {
    constexpr u32 FlagBits = 0xFFFF;
    if ((a.en_flags.raw & FlagBits) != (b.en_flags.raw & FlagBits) ||
        (a.addr_flags.raw & FlagBits) != (b.addr_flags.raw & FlagBits) ||
        a.num_inputs != b.num_inputs) {
        return false;
    }
    // Both counts are equal by now, so limiting one limits both. A count of 40 compares the 32
    // entries that the arrays hold.
    const u32 inputs = std::min(a.num_inputs, HwFragmentRuntimeInfo::MaxInputs);
    if (!std::equal(a.inputs.begin(), a.inputs.begin() + inputs, b.inputs.begin())) {
        return false;
    }
    return a.color_buffers == b.color_buffers && a.z_export_format == b.z_export_format &&
           a.num_samples == b.num_samples && a.mrtz_mask == b.mrtz_mask &&
           a.front_face_all_bits == b.front_face_all_bits &&
           a.dual_source_blending == b.dual_source_blending &&
           a.clip_distance_emulation == b.clip_distance_emulation &&
           a.motion_vectors == b.motion_vectors;
}

RuntimeInfo::RuntimeInfo() noexcept {
    // Also clears padding and the bytes of inactive union members, which member initialisation
    // need not do.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
}

RuntimeInfo::RuntimeInfo(SwStage sw_stage_, HwStage hw_stage_) noexcept : RuntimeInfo() {
    Initialize(sw_stage_, hw_stage_);
}

void RuntimeInfo::Initialize(SwStage sw_stage_, HwStage hw_stage_) noexcept {
    sw_stage = sw_stage_;
    hw_stage = hw_stage_;
}

// Only this object's stage picks the union member, so the caller must already have found other's
// sw_stage equal.
bool RuntimeInfo::HasSameSwInfo(const RuntimeInfo& other) const noexcept {
    switch (sw_stage) {
    case SwStage::Vertex:
        return sw.vs == other.sw.vs;
    case SwStage::TessellationControl:
        return sw.tcs == other.sw.tcs;
    case SwStage::TessellationEval:
        return sw.tes == other.sw.tes;
    default:
        return true;
    }
}

bool RuntimeInfo::HasSameHwInfo(const RuntimeInfo& other) const noexcept {
    switch (hw_stage) {
    case HwStage::Fragment:
        return hw.fs == other.hw.fs;
    case HwStage::Vertex:
        return hw.vs == other.hw.vs;
    case HwStage::Geometry:
        return hw.gs == other.hw.gs;
    case HwStage::Export:
        return hw.es == other.hw.es;
    case HwStage::Local:
        return hw.ls == other.hw.ls;
    case HwStage::Compute:
        return hw.cs == other.hw.cs;
    case HwStage::Hull:
    default:
        return true;
    }
}

// Run this before comparing records: for the control stage, the values written here decide what
// IsPassthrough returns.
void RuntimeInfo::InitFromTessConstants(const TessellationDataConstantBuffer& constants) noexcept {
    switch (sw_stage) {
    case SwStage::TessellationControl:
        sw.tcs.hs_output_cp_stride = constants.hs_cp_stride;
        sw.tcs.ls_stride = constants.ls_stride;
        sw.tcs.hs_output_base = constants.hs_output_base;
        break;
    case SwStage::TessellationEval:
        sw.tes.hs_output_cp_stride = constants.hs_cp_stride;
        break;
    default:
        break;
    }
}

} // namespace Shader
