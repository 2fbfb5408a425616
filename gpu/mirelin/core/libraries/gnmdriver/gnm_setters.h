// The library's embedded shader programs, for the setters and their tests.
#pragma once

#include <span>

#include "common/types.h"

namespace Libraries::GnmDriver {

enum class EmbeddedProgram : u32 {
    Ps0, // writes zero in all four channels of colour target 0
    Ps1, // writes zero in red and green of colour target 0
    Vs,  // a full-screen quad as a strip from the vertex index
};

// The program's code words where the GPU reads them (256-byte aligned, below 2^40), followed in
// memory by its binary footer.
[[nodiscard]] std::span<const u32> EmbeddedCode(EmbeddedProgram program);

} // namespace Libraries::GnmDriver
