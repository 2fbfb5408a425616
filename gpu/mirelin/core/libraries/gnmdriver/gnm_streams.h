// The default-state streams of the graphics driver: the draw default state in its SDK variants,
// the compute default state and the context default state, as constant PM4 data.
#pragma once

#include <span>

#include "common/types.h"

namespace Libraries::GnmDriver {

enum class InitVariant : u32 {
    Plain,  // InitSequence
    V175,   // InitSequence175
    V200,   // InitSequence200
    V200Neo,
    V350,
    V350Neo,
};

// Dwords of every default hardware-state run handed to the game.
inline constexpr u32 HwInitPacketSize = 256;

[[nodiscard]] std::span<const u32> InitSequence(InitVariant variant);
[[nodiscard]] std::span<const u32> ClearStateSequence();
// Context default state: the plain or the 400 form, base or enhanced model.
[[nodiscard]] std::span<const u32> CtxInitSequence(bool v400, bool neo);

// The draw default state the submission path sends first in a frame, chosen by the SDK version
// the game was compiled with and the console model.
[[nodiscard]] std::span<const u32> SubmissionInitSequence(u32 sdk_version, bool neo);

} // namespace Libraries::GnmDriver
