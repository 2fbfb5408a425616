// The multisample blit helper's programs, held in the executable as SPIR-V (entry point "main"):
// the full-screen triangle, the colour-to-multisampled-depth reinterpretation and the four
// sample copies (multisampled or single-sample source, float or unsigned-integer texels).
// Every fragment program reads binding 0 of set 0, a sampled image without sampler.
#pragma once

#include <span>

#include "common/types.h"

namespace VideoCore::HostShaders {

enum class BlitProgram : u32 {
    FsTriVertex,
    ColorToMsDepthFrag,
    SrcMsaaCopyFrag,
    SrcNonMsaaCopyFrag,
    SrcMsaaUintCopyFrag,
    SrcNonMsaaUintCopyFrag,
};

std::span<const u32> GetBlitProgram(BlitProgram program);

} // namespace VideoCore::HostShaders
